// The line-mode status text: mode name, "permissions on" and a key hint, cut to the terminal's
// width by a fixed priority.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vesk::repl::rendering::status_bar {

inline constexpr std::string_view kReset = "\x1b[0m";
inline constexpr std::string_view kDim = "\x1b[2m";
inline constexpr std::string_view kIdleSuffix =
    " (shift+tab to cycle)             ◐ medium · /effort";
inline constexpr std::string_view kSteeringSuffix = " steering mode             enter to redirect";

namespace display_width {
// Unicode scalar values, escape sequences (ESC up to and including the next "m") not counted.
std::size_t display_width(std::string_view s);
}  // namespace display_width

namespace status_bar_text {
namespace truncated {
std::string truncated(std::string_view colour, std::string_view mode, std::string_view suffix,
                      std::size_t max);
}  // namespace truncated

// The whole status text for terminal width `width`, cut when wider than width - 1.
std::string status_bar_text(std::string_view mode, std::uint16_t width, bool steering);
}  // namespace status_bar_text

}  // namespace vesk::repl::rendering::status_bar
