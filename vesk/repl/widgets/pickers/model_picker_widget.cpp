// The model picker overlay.
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "vesk/catalog_services/services.h"
#include "vesk/model_files/roots/roots.h"
#include "vesk/repl/widgets/pickers/pickers.h"
#include "vesk/tui/block.h"
#include "vesk/tui/clear.h"
#include "vesk/tui/layout.h"
#include "vesk/tui/measure.h"
#include "vesk/util/env_lock.h"
#include "vesk/util/platform.h"

namespace vesk::repl::widgets::pickers {

namespace {
using tui::Color;
using tui::Modifier;
using tui::Style;

// Draws the model picker as a centred box with a search line, a status line, a rule, the list and
// the key hints. The list asks the state for its display rows, picks the part that holds the
// cursor, and hands each row to render_row, which draws by the row's kind. Rows carry indexes into
// the state's items and the folder roots rather than the data itself. Drawing leaves the picker
// state unchanged, and provider colours come from a user file read once.
constexpr Color kHighlight = Color::rgb(50, 100, 180);
constexpr Color kCurrent = Color::rgb(40, 80, 60);
constexpr Color kGold = Color::rgb(255, 200, 50);
constexpr Color kKey = Color::rgb(120, 160, 210);

// Positions count characters and are turned into byte offsets first, so a cut falls between UTF-8
// sequences.
std::string take_chars(std::string_view s, std::size_t from, std::size_t n) {
  const std::size_t a = tui::byte_offset_of_char(s, from);
  const std::size_t b = tui::byte_offset_of_char(s, from + n);
  return std::string(s.substr(a, b - a));
}
std::string last_chars(std::string_view s, std::size_t n) {
  const std::size_t c = tui::char_count(s);
  // The comparison also keeps `c - n` from wrapping. Of ten characters, the last four start at 6.
  return c <= n ? std::string(s) : take_chars(s, c - n, n);
}

// Paints the row from edge to edge so that the highlight spans it. It has to run before the text
// of the same row, which its spaces would overwrite.
void fill(tui::Buffer& buf, tui::Rect area, std::uint16_t y, std::optional<Color> bg) {
  Style s;
  if (bg) s.set_bg(*bg);
  buf.set_string(area.x, y, std::string(area.width, ' '), s, area.width);
}

// Draws `text` at column `col` of the line, cut at the area's right edge.
void put(tui::Buffer& buf, tui::Rect area, std::uint16_t y, std::size_t col, std::string_view text,
         Style style) {
  // Beyond the edge, `area.width - col` would wrap to a huge limit.
  if (col >= area.width) return;
  buf.set_string(std::uint16_t(area.x + col), y, text, style, area.width - col);
}

void render_editor(tui::Buffer& buf, tui::Rect area, std::uint16_t y, const tui::TextArea& ed,
                   std::optional<Color> bg) {
  // The text starts at column 4 and one column stays free on the right, so a width of 30 shows 25
  // characters.
  const std::size_t visible = area.width >= 5 ? area.width - 5 : 0;
  std::string text;
  for (const std::string& l : ed.lines()) text += l;
  const std::size_t cursor = std::min(ed.cursor().second, tui::char_count(text));
  // Scrolls just far enough to keep the cursor in the last visible cell: with 25 visible and the
  // cursor at 30, the text starts at 6.
  const std::size_t start = cursor + 1 > visible ? cursor + 1 - visible : 0;
  Style base;
  if (bg) base.set_bg(*bg);
  put(buf, area, y, 4, take_chars(text, start, visible), base);
  std::string under = take_chars(text, cursor, 1);
  // At the end of the text there is no character to reverse, so a blank carries the cursor.
  if (under.empty()) under = " ";
  // With nothing visible, `start` is one past the cursor and `cursor - start` would wrap.
  if (visible > 0)
    put(buf, area, y, 4 + (cursor - start), under, Style(base).add_modifier(Modifier::Reversed));
}

void render_row(tui::Buffer& buf, tui::Rect area, std::uint16_t y, const PickerRow& row,
                bool selected, const ModelPickerState& s,
                const std::vector<model_catalog::roots::Root>& roots) {
  const std::optional<Color> sel_bg = selected ? std::optional<Color>(kHighlight) : std::nullopt;
  const Style bold = Style{}.add_modifier(Modifier::Bold);
  if (std::holds_alternative<PickerRow::ScanHeader>(row.value)) {
    fill(buf, area, y, sel_bg);
    put(buf, area, y, 0, "▼ Scan folders", bold);
  } else if (std::holds_alternative<PickerRow::FavoritesHeader>(row.value)) {
    fill(buf, area, y, sel_bg);
    put(buf, area, y, 0, "★ Favorites", Style(bold).set_fg(selected ? Color::White : kGold));
  } else if (auto* h = std::get_if<PickerRow::ProviderHeader>(&row.value)) {
    fill(buf, area, y, sel_bg);
    const Color c = selected ? Color::White : model_picker::colors::provider_color(h->provider);
    put(buf, area, y, 0, (h->collapsed ? "▶ " : "▼ ") + h->provider, Style(bold).set_fg(c));
  } else if (auto* m = std::get_if<PickerRow::Model>(&row.value)) {
    // An index past the items draws nothing; the check must come before the first access to the
    // entry.
    if (m->index >= s.items.size()) return;
    const auto& e = s.items[m->index];
    const bool current = e.model_id == s.current_model;
    // The selection colour wins over the one for the current model, which can still be told by the
    // tick in its label.
    const std::optional<Color> bg = selected  ? std::optional<Color>(kHighlight)
                                    : current ? std::optional<Color>(kCurrent)
                                              : std::nullopt;
    fill(buf, area, y, bg);
    Style base;
    if (bg) base.set_bg(*bg);
    std::string mark = "● ";
    Color mark_color = Color::rgb(200, 60, 60);
    // The first match decides the mark: favourite, then the detect entry, then the detection
    // result. An entry that is not available keeps the red dot set above, and so does one whose
    // test failed.
    if (s.favorites.contains(e.model_id)) {
      mark = "★ ", mark_color = kGold;
    } else if (e.model_id == "__detect__") {
      mark = "◆ ", mark_color = Color::rgb(80, 180, 220);
    } else if (e.available) {
      switch (model_catalog::detect::is_detected(e.model_id)) {
        case model_catalog::detect::Detected::Works:
          mark_color = Color::rgb(50, 200, 80);
          break;
        case model_catalog::detect::Detected::Failed:
          break;
        case model_catalog::detect::Detected::NotTested:
          mark = "? ", mark_color = Color::rgb(220, 180, 60);
          break;
      }
    }
    put(buf, area, y, 1, mark, Style(base).set_fg(mark_color));
    // The label starts at column 4 and leaves the last column free. The tick or the two blanks
    // before the name count against this room, and names line up either way.
    const std::size_t room = area.width >= 5 ? area.width - 5 : 0;
    const std::string label =
        model_picker::util::truncate((current ? "✓ " : "  ") + e.display_name, room);
    Style ls = base;
    if (selected || current) ls.set_fg(Color::White);
    put(buf, area, y, 4, label, ls);
    if (e.path) {
      const std::size_t end = 4 + tui::char_count(label);
      const std::size_t last = area.width > 0 ? area.width - 1u : 0;
      // The folder hint needs two blank columns after the label and at least one character. At
      // width 60 with a label of 20, `end` is 24 and `last` is 59, so the hint may have 33
      // characters and starts no earlier than column 26. Testing `last >= end` first keeps the
      // difference from wrapping.
      if (last >= end && last - end >= 3) {
        const std::string hint = model_picker::folder_hint::fit(*e.path, last - end - 2);
        if (!hint.empty())
          put(buf, area, y, last - tui::char_count(hint), hint,
              Style(base).set_fg(Color::rgb(130, 130, 130)));
      }
    }
  } else if (auto* r = std::get_if<PickerRow::Root>(&row.value)) {
    if (r->index >= roots.size()) return;
    fill(buf, area, y, sel_bg);
    Style base;
    if (sel_bg) base.set_bg(*sel_bg);
    // The editor takes the place of the path being edited. An unset `editing_root` equals no
    // index, so adding a folder does not touch these rows.
    if (s.editor && s.editing_root == r->index) {
      render_editor(buf, area, y, *s.editor, sel_bg);
      return;
    }
    const auto& root = roots[r->index];
    Style st = base;
    // A disabled root stays grey even when selected; then only the background shows the selection.
    if (!root.enabled) {
      st.set_fg(Color::rgb(140, 140, 140));
    } else if (selected) {
      st.set_fg(Color::White);
    }
    put(buf, area, y, 2, root.enabled ? "  " : "⦸ ", st);
    const std::size_t room = area.width >= 6 ? area.width - 6 : 0;
    // A path too long for the row loses its beginning, so the innermost folders stay readable.
    put(buf, area, y, 4, last_chars(model_picker::folder_hint::short_(root.path), room), st);
  } else {
    fill(buf, area, y, sel_bg);
    Style base;
    if (sel_bg) base.set_bg(*sel_bg);
    // An editor without an `editing_root` holds a new folder, so it opens on this last kind of
    // row.
    if (s.editor && !s.editing_root) {
      put(buf, area, y, 2, "+ ", base);
      render_editor(buf, area, y, *s.editor, sel_bg);
    } else {
      put(buf, area, y, 2, "+ Add model folder…",
          Style(base).set_fg(selected ? Color::White : kKey));
    }
  }
}
}  // namespace

namespace model_picker {

namespace util {
// `max` counts characters, including the three dots: twelve characters with a limit of 10 become
// seven and "...". A longer text with a limit below 4 gives an empty string.
std::string truncate(std::string_view text, std::size_t max) {
  if (tui::char_count(text) <= max) return std::string(text);
  if (max < 4) return {};
  return take_chars(text, 0, max - 3) + "...";
}
}  // namespace util

namespace folder_hint {
std::string short_(std::string_view path) {
  const auto home_var = vesk::util::env::get("HOME");
  const char* home = home_var ? home_var->c_str() : nullptr;
  // An empty HOME has to be ruled out, since each path starts with the empty string and would gain
  // a "~". With HOME as /home/u, /home/u/models becomes ~/models.
  if (home && *home && path.starts_with(home)) return "~" + std::string(path.substr(strlen(home)));
  return std::string(path);
}
std::string fit(std::string_view path, std::size_t max) {
  if (max == 0) return {};
  const std::string s = short_(path);
  if (tui::char_count(s) <= max) return s;
  // One character goes to the ellipsis, so a limit of 1 leaves the ellipsis alone.
  return "…" + last_chars(s, max - 1);
}
}  // namespace folder_hint

namespace colors {
// Reads a map from provider name to a sequence of red, green and blue. A value that is no
// sequence, a number outside 0 to 255 or text that fails to parse discards the whole map, while a
// valid sequence of another length than three only drops its own entry.
ColorMap parse_color_map(std::string_view text) {
  ColorMap out;
  try {
    const std::vector<YAML::Node> docs = YAML::LoadAll(std::string(text));
    // Empty text holds no document, so an absent file ends here with an empty map.
    if (docs.size() != 1 || !docs[0].IsMap()) return {};
    for (const auto& kv : docs[0]) {
      if (!kv.second.IsSequence()) return {};
      std::vector<int> nums;
      for (const auto& n : kv.second) {
        const int v = n.as<int>();
        if (v < 0 || v > 255) return {};
        nums.push_back(v);
      }
      if (nums.size() == 3)
        out[kv.first.as<std::string>()] = {std::uint8_t(nums[0]), std::uint8_t(nums[1]),
                                           std::uint8_t(nums[2])};
    }
  } catch (const std::exception&) {
    return {};
  }
  return out;
}

ColorMap load_color_map() {
  auto home = platform::home_dir();
  if (!home) return {};
  std::ifstream in(*home / ".vesk" / "provider_colors.yaml", std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  return parse_color_map(text.str());
}

const ColorMap& color_map() {
  // A local static is initialised on the first call, so later edits to the file show only after a
  // restart.
  static const ColorMap map = load_color_map();
  return map;
}

tui::Color provider_color(const std::string& name) {
  const auto& m = color_map();
  auto it = m.find(name);
  // A provider without an entry gets the terminal's default colour.
  if (it == m.end()) return Color::Reset;
  return Color::rgb(it->second[0], it->second[1], it->second[2]);
}
}  // namespace colors

tui::Line status_line(const ModelPickerState& s) {
  const Style green = tui::fg(Color::rgb(50, 200, 80)).add_modifier(Modifier::Bold);
  // Progress outranks the hint, and the hint outranks the default text. A total of 0 means the
  // count is not there yet, which the next line reports as starting.
  if (s.detecting && s.detect_total > 0)
    return tui::Line(tui::Span("Detecting models: " + std::to_string(s.detect_done) + "/" +
                                   std::to_string(s.detect_total) + " tested, " +
                                   std::to_string(s.detect_ok) + " working",
                               green));
  if (s.detecting) return tui::Line(tui::Span("Detecting models: starting...", green));
  if (!s.hint.empty()) return tui::Line(tui::Span(s.hint, tui::fg(Color::rgb(180, 180, 80))));
  return tui::Line(tui::Span("Detect all tests live API access", tui::fg(Color::DarkGray)));
}

std::size_t first_row(std::size_t selected, std::size_t height) {
  // Scrolls only once the selection passes the bottom: at height 10, row 12 gives 3, so it stands
  // on the last line. The caller has already turned away an empty area.
  return selected < height ? 0 : selected - height + 1;
}

void render_list(tui::Buffer& buf, tui::Rect area, const ModelPickerState& s) {
  if (area.empty()) return;
  const auto rows = s.display_rows();
  if (rows.empty()) {
    put(buf, area, area.y, 0, "No models match", tui::fg(Color::DarkGray));
    return;
  }
  // Taken once per draw and passed down, so all rows of this draw look up their index in the same
  // list.
  const auto roots = model_catalog::roots::file().roots;
  const std::size_t first = first_row(s.cursor, area.height);
  for (std::size_t line = 0; line < area.height && first + line < rows.size(); ++line) {
    // The cursor counts display rows, headers included, so it is compared with the row's place in
    // the full list and not with its screen line.
    render_row(buf, area, std::uint16_t(area.y + line), rows[first + line],
               first + line == s.cursor, s, roots);
  }
}

}  // namespace model_picker

void ModelPickerWidget::render(tui::Rect area, tui::Buffer& buf) const {
  using tui::Constraint;
  // The two splits leave a box of 70 percent of the height and 60 percent of the width in the
  // middle.
  const auto v = tui::split(
      area, tui::Direction::Vertical,
      {Constraint::percentage(15), Constraint::percentage(70), Constraint::percentage(15)});
  const auto h = tui::split(
      v[1], tui::Direction::Horizontal,
      {Constraint::percentage(20), Constraint::percentage(60), Constraint::percentage(20)});
  const tui::Rect box = h[1];
  if (box.empty()) return;
  tui::Clear{}.render(box, buf);
  tui::Block block =
      tui::Block()
          .with_borders(tui::Borders::All)
          .with_border_style(tui::fg(Color::DarkGray))
          .with_title(tui::Line(tui::Span(" Select model ", Style{}.add_modifier(Modifier::Bold))));
  block.render(box, buf);
  const tui::Rect inner = block.inner(box);
  if (inner.empty()) return;
  // Four parts take one row each and the list gets the rest. A low box can leave parts without a
  // row, hence the tests for empty ones below.
  const auto parts = tui::split(inner, tui::Direction::Vertical,
                                {Constraint::length(1), Constraint::length(1),
                                 Constraint::length(1), Constraint::min(1), Constraint::length(1)});
  if (state.query.empty()) {
    put(buf, parts[0], parts[0].y, 0, "Search", tui::fg(Color::DarkGray));
  } else {
    // The block stands for the cursor and is appended to the query, so it appears only once
    // something has been typed.
    put(buf, parts[0], parts[0].y, 0, state.query + "█", Style{});
  }
  if (!parts[1].empty())
    buf.set_line(parts[1].x, parts[1].y, model_picker::status_line(state), parts[1].width);
  if (!parts[2].empty()) {
    std::string sep;
    for (std::uint16_t i = 0; i < parts[2].width; ++i) sep += "─";
    put(buf, parts[2], parts[2].y, 0, sep, tui::fg(Color::DarkGray));
  }
  model_picker::render_list(buf, parts[3], state);
  if (!parts[4].empty()) {
    const Style dg = tui::fg(Color::DarkGray);
    const tui::Line hints(std::vector<tui::Span>{{"↑↓", dg},
                                                 {" navigate  "},
                                                 {"Enter", dg},
                                                 {" expand/select  "},
                                                 {"f", tui::fg(kGold)},
                                                 {" fav  "},
                                                 {"a", tui::fg(kKey)},
                                                 {" add  "},
                                                 {"e", tui::fg(kKey)},
                                                 {"/"},
                                                 {"d", tui::fg(kKey)},
                                                 {"/"},
                                                 {"m", tui::fg(kKey)},
                                                 {" edit/del/mute  "},
                                                 {"Esc", dg},
                                                 {" cancel"}});
    buf.set_line(parts[4].x, parts[4].y, hints, parts[4].width);
  }
}

}  // namespace vesk::repl::widgets::pickers
