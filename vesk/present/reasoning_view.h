// What of a model's reasoning is shown under the display mode ("off", "summary", "full"), and a
// console printer of one tool result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::present {

// "full": the text; "off": nothing; anything else: the provider's summary when it has any
// non-blank character, else the condensed text.
std::optional<std::string> render_reasoning(std::string_view mode, std::string_view text,
                                            const std::optional<std::string>& summary);

// The first sentence (through ".", "!" or "?"), else the first 200 characters; trimmed.
std::string condense(std::string_view text);

// render_reasoning under a display level: 2 full, 0 off, anything else summary.
std::optional<std::string> render_active(std::uint8_t display, std::string_view text,
                                         const std::optional<std::string>& summary);

// "+ [name] " or "x [name] " in bright green or red, the first output line, up to four more
// indented lines and a count of the rest.
std::string format_tool_result(std::string_view name, std::string_view output, bool is_error);
void print_tool_result(std::string_view name, std::string_view output, bool is_error);

}  // namespace vesk::present
