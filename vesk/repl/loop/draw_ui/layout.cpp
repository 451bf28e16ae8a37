// Layout of the eight regions and the composer's wrapped-cursor arithmetic.
#include "vesk/repl/loop/draw_ui/layout.h"

#include <algorithm>

#include "vesk/tui/layout.h"
#include "vesk/tui/measure.h"

namespace vesk::repl::loop::draw_ui {

namespace {
// Saturates instead of wrapping, so 65536 becomes 65535 and not 0.
std::uint16_t clamp16(std::size_t n) { return std::uint16_t(std::min<std::size_t>(n, 65535)); }
}  // namespace

// Every region but the transcript asks for a fixed length, and the transcript takes what remains.
// In 24 rows with the banner hidden, a one-row composer and nothing else shown, the chrome takes 4
// and the transcript 20. The constraints must stay in the order of FrameLayout's fields, which are
// filled by position.
FrameLayout compute_layout(tui::Rect area, const LayoutInput& in) {
  using tui::Constraint;
  const std::uint16_t popup = in.palette_matches > 0 ? clamp16(in.palette_matches + 2) : 0;
  // An empty composer still counts as one row. Three composer rows with a notice give 1 + 3 + 3 =
  // 7.
  const std::uint16_t chrome = clamp16(std::size_t(in.notice_shown) + in.suggestions_shown +
                                       std::max<std::uint16_t>(in.composer_rows, 1) + 3);
  const Constraint cs[] = {
      Constraint::length(in.banner_hidden ? 0 : 9),
      Constraint::min(0),
      Constraint::length(in.dock_rows),
      Constraint::length(in.agent_rows),
      Constraint::length(in.think_rows),
      Constraint::length(in.queued_rows),
      Constraint::length(popup),
      Constraint::length(chrome),
  };
  const auto r = tui::split(area, tui::Direction::Vertical, cs);
  FrameLayout l{r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]};
  l.prompt_width = cursor_math::display_width_u16(in.prompt);
  // Stays at least 1 even when the prompt fills the area, so the subtraction cannot go negative
  // and wrapping never gets a zero width.
  l.composer_text_width =
      std::max<std::uint16_t>(area.width > l.prompt_width ? area.width - l.prompt_width : 0, 1);
  return l;
}

namespace cursor_math {

std::uint16_t display_width_u16(std::string_view text) {
  return std::uint16_t(tui::display_width(text));
}

// The column counts characters, so it is turned into a byte offset before the UTF-8 text is cut.
std::size_t line_prefix_width(std::string_view line, std::size_t column) {
  return tui::display_width(line.substr(0, tui::byte_offset_of_char(line, column)));
}

std::size_t composer_wrapped_height(const std::vector<std::string>& lines, std::uint16_t width) {
  // Without a width nothing can wrap, so each line counts as one row.
  if (width == 0) return lines.size();
  std::size_t n = 0;
  for (const std::string& l : lines) n += line_rows(l, width);
  return n;
}

// The result is column, then row, relative to the start of the composer's text; the prompt's width
// is not included.
std::pair<std::uint16_t, std::uint16_t> composer_cursor_position(const tui::TextArea& area,
                                                                 std::uint16_t text_width) {
  const auto& lines = area.lines();
  const auto [row, col] = area.cursor();
  std::size_t rows_above = 0;
  for (std::size_t r = 0; r < row && r < lines.size(); ++r)
    rows_above += line_rows(lines[r], text_width);
  // A cursor row past the last line, or an empty list, lands at column 0 below all the rows
  // instead of indexing out of range.
  if (row >= lines.size()) return {0, clamp16(rows_above)};
  // The cursor sits in the piece that holds the character at its column; after the last
  // character of a full piece it opens the next row, as the arithmetic "prefix mod width" does.
  const std::string_view line = lines[row];
  const std::size_t cut = tui::byte_offset_of_char(line, col);
  const auto pieces = line_pieces(line, text_width);
  // Finds the last piece starting at or before the cursor's byte. For 77 one-column letters at
  // width 38 the pieces start at 0, 38 and 76, so a cursor at the end gets k = 2 and x = 1.
  std::size_t k = 0;
  while (k + 1 < pieces.size() && pieces[k + 1].first <= cut) ++k;
  std::size_t x = tui::display_width(line.substr(pieces[k].first, cut - pieces[k].first));
  std::size_t y = rows_above + k;
  // With 38 letters in one piece of width 38, x = 38 becomes column 0 of the next row.
  if (x >= text_width) {
    x -= text_width;
    ++y;
  }
  return {clamp16(x), clamp16(y)};
}

}  // namespace cursor_math

}  // namespace vesk::repl::loop::draw_ui
