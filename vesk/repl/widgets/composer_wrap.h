// The composer's line breaking: a line is broken every `width` display columns (a wide
// character that would straddle a break starts the next row). The chrome's height, the cursor
// position and the drawing all use this one routine.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk/tui/textarea.h"

namespace vesk::repl::widgets::composer_wrap {

inline constexpr std::string_view kPromptGlyph = "❯ ";
inline constexpr std::string_view kIdlePromptGlyph = "▎ ";

// The rows of one line as byte ranges (begin, end); at least one.
std::vector<std::pair<std::size_t, std::size_t>> line_pieces(std::string_view line,
                                                             std::uint16_t width);
std::size_t line_rows(std::string_view line, std::uint16_t width);
// All rows of the text area, plus the row the cursor opens when it stands after a line whose
// last row is full.
std::size_t composer_rows(const tui::TextArea& area, std::uint16_t width);

}  // namespace vesk::repl::widgets::composer_wrap
