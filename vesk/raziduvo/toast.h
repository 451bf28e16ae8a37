// Desktop notifications of the staging operations: fire and forget.
#pragma once

#include <string>
#include <string_view>

namespace vesk::raziduvo::ops::toast {
namespace toast_sanitize {
// The text without double quotes and backslashes.
std::string sanitize(std::string_view text);
}  // namespace toast_sanitize
namespace macos_note {
// Shows the sanitized title and body through `notify-send`, waiting at most 2 s; a program
// that is missing or fails is ignored.
void macos_note(std::string_view title, std::string_view body);
}  // namespace macos_note
}  // namespace vesk::raziduvo::ops::toast
