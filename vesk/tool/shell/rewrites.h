// Three rewrites of a shell command before it is checked and run: a basic grep pattern with a
// quoted "|" gets -E, "head 20" becomes "head -n 20", and "python3 - '...'" becomes -c.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::tool::bash {

namespace grep_fix {
std::optional<std::string> fix_grep_alternation(std::string_view command);
// Split at "|" outside quotes (a backslash outside single quotes escapes the next character);
// segments keep their spacing, and an empty command gives one empty segment.
std::vector<std::string> split_pipe_aware(std::string_view command);
bool is_grep_needing_e(std::string_view trimmed_segment);
}  // namespace grep_fix

namespace grep_fix_parse {
bool has_flag_letter(std::string_view segment, char letter);
bool pattern_has_pipe(std::string_view segment);
std::string inject_e_flag(std::string_view segment);
}  // namespace grep_fix_parse

namespace head_fix {
std::optional<std::string> fix_head_line_count(std::string_view command);
}  // namespace head_fix

namespace python_fix {
std::optional<std::string> fix_python_invocation(std::string_view command);
}  // namespace python_fix

// All three in order, each on the result of the one before.
std::string rewrite_command(std::string_view command);

}  // namespace vesk::tool::bash
