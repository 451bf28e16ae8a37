// The unified diffs the editing tools append to their reports.
#pragma once

#include <string>
#include <string_view>

namespace vesk::tool::diff {

// GNU unified format with 3 lines of context from a minimal (Myers) line diff; headers
// "--- a/{label}" and "+++ b/{label}". Equal texts give the empty text.
std::string unified_diff(std::string_view label, std::string_view old_text,
                         std::string_view new_text);

// The diff of an empty file against `content`: "--- /dev/null", "+++ b/{path without leading
// '/'}", one hunk. Empty content gives the empty text.
std::string new_file_preview(std::string_view path, std::string_view content);

}  // namespace vesk::tool::diff
