// Repository discovery by walking up to the nearest `.git` entry.
#include "vesk/util/git_discovery.h"

#include <fstream>
#include <sstream>
#include <string>

namespace vesk::util::git {
namespace fs = std::filesystem;

std::optional<fs::path> find_git_dir(const fs::path& path) {
  for (fs::path dir = path;; dir = dir.parent_path()) {
    fs::path dot_git = dir / ".git";
    std::error_code ec;
    // The error code overload keeps an unreadable directory from throwing; it counts as having no
    // entry and the walk goes on.
    if (fs::exists(fs::status(dot_git, ec))) return dot_git;
    // Stops at the root directory, whose parent is itself, or at an empty path. A relative "a/b"
    // tries "a/b/.git", "a/.git" and ".git", then ends.
    if (!dir.has_relative_path() || dir.parent_path() == dir) return std::nullopt;
  }
}

std::optional<fs::path> find_git_root(const fs::path& path) {
  auto dot_git = find_git_dir(path);
  if (!dot_git) return std::nullopt;
  std::error_code ec;
  if (fs::is_directory(*dot_git, ec)) return dot_git->parent_path();
  if (!fs::is_regular_file(*dot_git, ec)) return std::nullopt;
  std::ifstream in(*dot_git);
  std::string first;
  if (!in || !std::getline(in, first)) return std::nullopt;
  if (first.ends_with('\r')) first.pop_back();
  constexpr std::string_view kPrefix = "gitdir: ";
  // Only the prefix and a non-empty remainder are checked; the directory it names is not looked
  // up.
  if (!first.starts_with(kPrefix) || first.size() == kPrefix.size()) return std::nullopt;
  return dot_git->parent_path();
}

std::optional<std::string> get_branch(const fs::path& root) {
  // Where `.git` is a file, this path cannot be opened and the result is none.
  std::ifstream in(root / ".git" / "HEAD", std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  const auto b = text.find_first_not_of(kBlank);
  if (b == std::string::npos) return std::nullopt;
  // A non-blank character was found above, so the search from the end cannot fail.
  text = text.substr(b, text.find_last_not_of(kBlank) - b + 1);
  constexpr std::string_view kRef = "ref: refs/heads/";
  if (!text.starts_with(kRef)) return std::nullopt;
  return text.substr(kRef.size());
}

}  // namespace vesk::util::git
