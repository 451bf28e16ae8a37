// The frame's vertical layout and the composer's cursor arithmetic.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk/repl/widgets/composer_wrap.h"
#include "vesk/tui/rect.h"
#include "vesk/tui/textarea.h"

namespace vesk::repl::loop::draw_ui {

using widgets::composer_wrap::kIdlePromptGlyph;
using widgets::composer_wrap::kPromptGlyph;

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
using widgets::composer_wrap::composer_rows;
using widgets::composer_wrap::line_pieces;
using widgets::composer_wrap::line_rows;
// The sum of line_rows over the lines (the number of lines when `width` is 0).
std::size_t composer_wrapped_height(const std::vector<std::string>& lines, std::uint16_t width);
// (column, row) of the cursor inside the wrapped composer text.
std::pair<std::uint16_t, std::uint16_t> composer_cursor_position(const tui::TextArea& area,
                                                                 std::uint16_t text_width);
}  // namespace cursor_math

}  // namespace vesk::repl::loop::draw_ui
