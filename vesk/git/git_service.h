// A repository found from a path, and the few git commands run in its root.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vesk/util/error.h"

namespace vesk::git {

class GitService {
 public:
  // The repository around `path`; the error "not a git repository: {path}" when there is none.
  static Result<GitService> open(const std::filesystem::path& path);

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& path() const { return path_; }

  // `git diff --cached -- <rel>` in the root: the diff, none when empty, or git's error output.
  Result<std::optional<std::string>> diff_cached_file(const std::filesystem::path& rel) const;
  // `git diff --stat` in the root.
  Result<std::optional<std::string>> diff_stat() const;
  std::optional<std::string> current_branch() const;

 private:
  GitService(std::filesystem::path root, std::filesystem::path path)
      : root_(std::move(root)), path_(std::move(path)) {}
  Result<std::optional<std::string>> run(std::vector<std::string> args) const;

  std::filesystem::path root_;
  std::filesystem::path path_;
};

// The staged diff of `file` (made relative to `dir`), none on any failure or when empty.
std::optional<std::string> get_file_diff(const std::filesystem::path& dir,
                                         const std::filesystem::path& file);
// git's change summary of the working tree at `dir`, none on any failure or when empty.
std::optional<std::string> get_working_diff(const std::filesystem::path& dir);

}  // namespace vesk::git
