// Finding the git repository that holds a path, from its `.git` entry, without running git.
#pragma once

#include <filesystem>
#include <optional>

namespace vesk::util::git {

// The top directory of the repository containing `path`: the first of `path` and its
// ancestors that holds a `.git` entry decides. A `.git` directory gives the directory holding
// it; a `.git` file whose first line is "gitdir: X" gives the parent of X's parent, as
// written; any other `.git` gives none.
std::optional<std::filesystem::path> find_git_root(const std::filesystem::path& path);

}  // namespace vesk::util::git
