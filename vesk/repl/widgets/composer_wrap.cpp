// Composer line breaking.
#include "vesk/repl/widgets/composer_wrap.h"

#include <algorithm>

#include "vesk/tui/measure.h"

namespace vesk::repl::widgets::composer_wrap {

// Cuts a line into rows by display columns and counts the rows the composer needs. The walk takes
// one character at a time and closes a row before the character that would overflow it; a
// character wider than the whole width still gets a row of its own. An empty line yields the
// single range (0, 0), so it counts as one row.
std::vector<std::pair<std::size_t, std::size_t>> line_pieces(std::string_view line,
                                                             std::uint16_t width) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  const std::size_t w = std::max<std::uint16_t>(width, 1);
  std::size_t begin = 0, cols = 0, i = 0;
  while (i < line.size()) {
    const std::size_t at = i;
    const std::size_t cw = std::size_t(tui::char_width(tui::next_char(line, i)));
    if (cols + cw > w && cols > 0) {
      out.emplace_back(begin, at);
      begin = at;
      cols = 0;
    }
    cols += cw;
  }
  out.emplace_back(begin, line.size());
  return out;
}

std::size_t line_rows(std::string_view line, std::uint16_t width) {
  return line_pieces(line, width).size();
}

std::size_t composer_rows(const tui::TextArea& area, std::uint16_t width) {
  std::size_t n = 0;
  for (const std::string& l : area.lines()) n += line_rows(l, width);
  const auto [row, col] = area.cursor();
  if (row < area.lines().size()) {
    const std::string_view line = area.lines()[row];
    const auto last = line_pieces(line, width).back();
    // With width 4, "abcd" and the cursor after the d, the only piece is full, so the count goes
    // from 1 to 2.
    if (!line.empty() && tui::byte_offset_of_char(line, col) == line.size() &&
        tui::display_width(line.substr(last.first)) >= std::max<std::uint16_t>(width, 1))
      ++n;
  }
  return n;
}

}  // namespace vesk::repl::widgets::composer_wrap
