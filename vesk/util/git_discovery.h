// Finding the git repository that holds a path, and its current branch, from the `.git` entry
// and its HEAD file, without running git.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vesk::util::git {

// The nearest `.git` entry (file or directory, links followed) at or above `path`.
std::optional<std::filesystem::path> find_git_dir(const std::filesystem::path& path);

// The top directory of the repository containing `path`. A `.git` directory gives the directory
// holding it. A `.git` file (a linked worktree or a submodule) must start with a "gitdir: X"
// line and then gives the directory holding the file: that is where git commands for this
// checkout run. Anything else gives none.
std::optional<std::filesystem::path> find_git_root(const std::filesystem::path& path);

// The branch named by `<root>/.git/HEAD` ("ref: refs/heads/<branch>"); none for a detached head,
// a reference outside refs/heads, or a HEAD that cannot be read.
std::optional<std::string> get_branch(const std::filesystem::path& root);

}  // namespace vesk::util::git
