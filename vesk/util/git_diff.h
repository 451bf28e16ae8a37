// Helpers over git's output and command lines: relative paths, numstat records and the test
// whether a shell command runs git or gh.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::util::git {

// One line of `git diff --numstat`.
struct NumstatEntry {
  std::string path;
  std::uint64_t added = 0;
  std::uint64_t removed = 0;
  bool operator==(const NumstatEntry&) const = default;
};

// `target` relative to `base`, by components only (no disk access); equal paths give "".
std::filesystem::path rel_path(const std::filesystem::path& target,
                               const std::filesystem::path& base);

// The records of the lines with two counts; binary-file lines ("-" counts) are skipped.
std::vector<NumstatEntry> parse_numstat(std::string_view text);

// "git" for a line starting "git ", "gh" for "gh ", else none.
std::optional<std::string> is_git_operation(std::string_view command);

}  // namespace vesk::util::git
