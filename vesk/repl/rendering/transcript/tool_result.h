// A tool result in the transcript: the header in words, the collapse hint, the diff zone's status
// and the body (a numbered diff, or indented dim text).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk/repl/state/history.h"
#include "vesk/tui/text.h"

namespace vesk::repl::tool_result {

// (header, the output lines to show under it).
std::pair<std::string, std::vector<std::string>> split_body(std::string_view name,
                                                            std::string_view detail,
                                                            std::string_view output);
// The header for a result: the detail when it is a call form "verb(…)", a summary, or
// verb_for(name) "(" detail ")".
std::string label(std::string_view name, std::string_view detail,
                  const std::vector<std::string>& lines);
// "Wrote", "Read", "Edited", "List", "Glob", "Search", "Run", else the name.
std::string verb_for(std::string_view name);
// A diff body (`as_diff`: the tool produced one) through the diff renderer, anything else as
// "⎿ " lines in the dim role.
std::vector<tui::Line> render_body(std::span<const std::string> body, bool as_diff = false);
// The whole cell. A shell call's header names its command: on one row cut to `width` columns
// with "…" while the cell is collapsed (0: no cut), whole when it is open.
std::vector<tui::Line> render(const ToolResult& cell, std::uint16_t width = 0);

}  // namespace vesk::repl::tool_result
