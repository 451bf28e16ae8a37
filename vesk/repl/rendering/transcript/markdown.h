// The terminal's small markdown subset for answers: fenced code, three heading levels, bullets,
// inline code and bold. One output line per input line; never fails.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/tui/text.h"

namespace vesk::repl::markdown {

// The text cut into lines (standard split), each rendered.
std::vector<tui::Line> render(std::string_view text);
// The per-line step of `render` over already-split lines; `in_code` carries the fence state in
// and out, so a caller can resume after the last line it kept.
std::vector<tui::Line> render_lines(std::span<const std::string> lines, bool& in_code);
std::vector<tui::Line> render_lines(std::span<const tui::Line> lines, bool& in_code);
// One line outside a code block: heading, bullet, or inline spans.
tui::Line block_line(std::string_view line);
// Inline code and bold; never empty.
std::vector<tui::Span> spans(std::string_view text);

}  // namespace vesk::repl::markdown
