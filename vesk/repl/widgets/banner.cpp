// Banner: logo rows from the glyph table, palettes by build and brand theme.
#include "vesk/repl/widgets/banner.h"

#include <fmt/format.h>

#include <cstdlib>

#include "vesk/build_info/build_info.h"
#include "vesk/repl/rendering/theme.h"
#include "vesk/repl/widgets/brand/brand.h"
#include "vesk/repl/widgets/glyphs_txt.h"
#include "vesk/tui/measure.h"
#include "vesk/tui/paragraph.h"
#include "vesk/util/dev.h"
#include "vesk/util/env_lock.h"
#include "vesk/util/model_name.h"

namespace vesk::repl::widgets {

namespace brand::logo_rows {

// Builds the banner as a list of coloured lines and draws them centred. The glyph table is parsed
// into art rows per letter, the brand's word is laid out from them, and the palette colours the
// rows by index. The render method then adds the title, the optional model and path, and the hint.
// Nothing is cached: each render parses the table and reads HOME again if it shows a path.
std::map<char32_t, std::vector<std::string>> parse_glyphs(std::string_view table) {
  std::map<char32_t, std::vector<std::string>> out;
  std::vector<std::string>* current = nullptr;
  std::size_t start = 0;
  // The "<=" admits one pass at the very end: for "a\n" the second pass starts at 2, sees an empty
  // last line and stops.
  while (start <= table.size()) {
    std::size_t nl = table.find('\n', start);
    std::string_view line = table.substr(start, nl == table.npos ? table.npos : nl - start);
    const bool last = nl == table.npos;
    start = last ? table.size() + 1 : nl + 1;
    // The text's final line break does not open one more (empty) row.
    if (last && line.empty()) break;
    // Applies inside a letter's art too, so an art row cannot begin with "#", nor with ":".
    if (!line.empty() && line.front() == '#') continue;
    if (!line.empty() && line.front() == ':') {
      std::size_t i = 1;
      // A bare ":" heads the art for the space character.
      char32_t letter = i < line.size() ? tui::next_char(line, i) : U' ';
      // Map nodes do not move on insertion, so the pointer stays valid; a repeated heading
      // replaces the earlier art.
      current = &out[letter];
      current->clear();
      continue;
    }
    // Rows before the first heading are dropped, while empty lines under a heading count as art
    // rows.
    if (current != nullptr) current->emplace_back(line);
  }
  return out;
}

std::vector<std::string> logo_rows_of(std::string_view word, std::string_view table) {
  const auto glyphs = parse_glyphs(table);
  std::vector<char32_t> letters;
  // next_char advances i, so the loop has no step of its own.
  for (std::size_t i = 0; i < word.size();) letters.push_back(tui::next_char(word, i));
  std::vector<std::string> rows;
  // A letter that is unknown or has fewer rows is filled with blanks; rows past the fifth are
  // ignored.
  for (std::size_t r = 0; r < 5; ++r) {
    std::string row = "  ";
    for (std::size_t k = 0; k < letters.size(); ++k) {
      if (k > 0) row += "  ";
      std::string part;
      auto it = glyphs.find(letters[k]);
      if (it != glyphs.end() && r < it->second.size()) part = it->second[r];
      row += part;
      // Pads by display columns, not bytes, since block characters take several bytes. Four
      // letters of at most 6 columns give 2 + 4 * 6 + 3 * 2 = 32. Wider art is not cut.
      for (std::size_t w = tui::display_width(part); w < 6; ++w) row += ' ';
    }
    rows.push_back(row);
  }
  return rows;
}

std::vector<std::string> logo_rows() { return logo_rows_of(brand::val("word"), kGlyphsTxt); }

}  // namespace brand::logo_rows

namespace banner {

namespace compact_path {
std::string compact_path(std::string_view path) {
  // The view h below points into this string, so it must live until the function returns.
  const auto home_var = vesk::util::env::get("HOME");
  const char* home = home_var ? home_var->c_str() : nullptr;
  if (home == nullptr || *home == '\0') return std::string(path);
  std::string_view h(home);
  while (h.size() > 1 && h.back() == '/') h.remove_suffix(1);
  if (path.substr(0, h.size()) != h) return std::string(path);
  std::string_view rest = path.substr(h.size());
  // Only a whole directory name is abbreviated: /home/u2 is not inside /home/u.
  if (!rest.empty() && rest.front() != '/' && h != "/") return std::string(path);
  // With HOME "/home/u/" the path "/home/u/src" becomes "~/src", and "/home/u" becomes "~".
  return fmt::format("~{}", rest);
}
}  // namespace compact_path

namespace palette {
// Entries 0 to 4 colour the logo from top to bottom, 5 the title and 6 the model line. A
// development build takes its own set whatever the theme.
BannerPalette palette(bool dev) {
  using tui::Color;
  if (dev)
    return {Color::Magenta, Color::LightMagenta, Color::Yellow, Color::LightCyan,
            Color::Cyan,    Color::Magenta,      Color::Magenta};
  auto c = [](std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return rendering::theme::safe_color({r, g, b});
  };
  // The last entry of each theme has the same numbers as brand::accent_rgb(); keep them in step.
  if (repl::widgets::brand::theme() == "blue")
    return {c(0, 24, 64),    c(0, 50, 120),   c(0, 86, 185), c(32, 124, 228),
            c(74, 162, 255), c(74, 162, 255), c(0, 100, 210)};
  return {c(80, 0, 0),    c(150, 0, 0),   c(210, 0, 0), c(240, 40, 40),
          c(255, 70, 70), c(255, 70, 70), c(200, 0, 0)};
}
}  // namespace palette

std::string build_id() { return app::build_info().revision; }

}  // namespace banner

void BannerWidget::render(tui::Rect area, tui::Buffer& buf) const {
  if (area.empty()) return;
  const bool dev = util::is_dev();
  const auto colours = banner::palette::palette(dev);
  std::vector<tui::Line> lines;
  const auto rows = brand::logo_rows::logo_rows();
  // logo_rows() gives five rows, so i stays within the palette's logo entries.
  for (std::size_t i = 0; i < rows.size(); ++i)
    lines.emplace_back(tui::Span(rows[i], tui::fg(colours[i]).add_modifier(tui::Modifier::Bold)));
  std::string title = repl::widgets::brand::name();
  if (dev) title = fmt::format("{} [DEV]", title);
  title = fmt::format("{} · {}", title, banner::build_id());
  lines.emplace_back(tui::Span(title, tui::fg(colours[5]).add_modifier(tui::Modifier::Bold)));
  // An empty model or path adds no line, so the banner shrinks from 9 rows to as few as 7 and the
  // hint moves up.
  if (!model.empty())
    lines.emplace_back(tui::Span(util::model_name::display(model), tui::fg(colours[6])));
  if (!workdir.empty())
    lines.emplace_back(tui::Span(banner::compact_path::compact_path(workdir),
                                 tui::fg(rendering::theme::safe_color({90, 90, 90}))));
  lines.emplace_back(tui::Span("/help for commands, /exit to quit",
                               tui::fg(rendering::theme::safe_color({60, 60, 60}))));
  tui::Paragraph(tui::Text(std::move(lines)))
      .with_alignment(tui::Alignment::Center)
      .render(area, buf);
}

}  // namespace vesk::repl::widgets
