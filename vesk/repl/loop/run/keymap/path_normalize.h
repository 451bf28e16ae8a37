// Whether a pasted text is nothing but one file path (terminals paste a dropped file as its
// path, often quoted or with escaped spaces).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::repl::loop::run::keymap::path_normalize {

std::optional<std::filesystem::path> normalize_pasted_path(std::string_view text);

// Words as a POSIX shell reads them, quotes and backslashes only (nothing is expanded and
// nothing runs): blanks separate, single quotes keep everything, double quotes keep all but a
// backslash before a double quote or a backslash, a backslash outside quotes keeps the next
// character. Absent for an unclosed quote or a trailing backslash.
std::optional<std::vector<std::string>> split_words(std::string_view text);

}  // namespace vesk::repl::loop::run::keymap::path_normalize
