// The frame's vertical layout and the composer's cursor arithmetic.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk/tui/rect.h"
#include "vesk/tui/textarea.h"

namespace vesk::repl::loop::draw_ui {

inline constexpr std::string_view kPromptGlyph = "❯ ";
inline constexpr std::string_view kIdlePromptGlyph = "▎ ";

struct FrameLayout {
  tui::Rect banner, transcript, docks, agent_status, think_line, queued_preview, palette_popup,
      chrome;
  std::uint16_t composer_text_width = 1;
  std::uint16_t prompt_width = 2;
};

struct LayoutInput {
  std::uint16_t think_rows = 0;
  std::uint16_t agent_rows = 0;
  std::uint16_t composer_rows = 1;
  std::string_view prompt = kPromptGlyph;
  std::size_t palette_matches = 0;
  std::uint16_t notice_shown = 0;
  std::uint16_t suggestions_shown = 0;
  std::uint16_t queued_rows = 0;
  std::uint16_t dock_rows = 0;
  bool banner_hidden = false;
};

FrameLayout compute_layout(tui::Rect area, const LayoutInput& in);

namespace cursor_math {
std::uint16_t display_width_u16(std::string_view text);
// Display width of the line's first `column` characters.
std::size_t line_prefix_width(std::string_view line, std::size_t column);
// Rows one line takes when broken every `width` columns: at least 1. A wide character that
// would straddle the break starts the next row, so this is the drawing's own count.
std::size_t line_rows(std::string_view line, std::uint16_t width);
// The sum of line_rows over the lines (the number of lines when `width` is 0).
std::size_t composer_wrapped_height(const std::vector<std::string>& lines, std::uint16_t width);
// The composer's rows at `width`: composer_wrapped_height, plus the row the cursor opens when it
// stands after a line whose last row is full.
std::size_t composer_rows(const tui::TextArea& area, std::uint16_t width);
// (column, row) of the cursor inside the wrapped composer text.
std::pair<std::uint16_t, std::uint16_t> composer_cursor_position(const tui::TextArea& area,
                                                                 std::uint16_t text_width);
// The rows of one line broken every `width` columns, as byte ranges (begin, end).
std::vector<std::pair<std::size_t, std::size_t>> line_pieces(std::string_view line,
                                                             std::uint16_t width);
}  // namespace cursor_math

}  // namespace vesk::repl::loop::draw_ui
