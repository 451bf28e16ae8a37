// The user's repository as the agent drives it: git and gh run with argument vectors in the
// repository's top directory, one operation per task.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/util/error.h"
#include "vesk/util/rt/process.h"

namespace vesk::git {

namespace gh_comments {

// A pull request's comments as prompt text, one "- @user ..." line per comment.
struct CommentBundle {
  std::string issue_comments;
  std::string review_comments;
};

}  // namespace gh_comments

using gh_comments::CommentBundle;

namespace commit {
// Refuses messages that smuggle flags past the guarded commit.
Result<void> validate_commit_message(std::string_view message);
}  // namespace commit

class GitService {
 public:
  // The repository around `path`; the error "not a git repository: {path}" when there is none.
  static Result<GitService> open(const std::filesystem::path& path);

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& path() const { return path_; }

  struct RunOutput {
    rt::ExitStatus status;
    std::string out;
    std::string err;
  };
  // Both outputs captured, whatever the exit status.
  Result<RunOutput> run_output(const std::vector<std::string>& args) const;
  // Streams inherited; a non-zero exit is an error.
  Result<void> run_status(const std::vector<std::string>& args) const;
  // As run_status with both streams captured and dropped, for commands whose chatter must not
  // reach a terminal another program owns (a JSON stream, the full screen).
  Result<void> run_quiet(const std::vector<std::string>& args) const;

  Result<std::string> status() const;
  Result<void> stage_all() const;
  Result<void> stage_paths(const std::vector<std::string>& paths) const;
  // One "-m" per line of the message; returns the new HEAD.
  Result<std::string> commit(std::string_view message,
                             const std::optional<std::vector<std::string>>& paths = {}) const;
  Result<std::string> diff_args(const std::vector<std::string>& args) const;
  Result<std::string> diff_staged() const;
  Result<std::string> diff_unstaged() const;
  Result<std::string> diff_range(std::string_view base) const;
  Result<std::optional<std::string>> diff_stat() const;
  Result<std::optional<std::string>> diff_cached_file(const std::filesystem::path& rel) const;
  Result<std::string> rev_parse(std::string_view arg) const;
  std::optional<std::string> current_branch() const;
  Result<void> worktree_add(const std::filesystem::path& path, std::string_view branch) const;
  Result<void> worktree_prune() const;

  static std::string suggest_branch_name(std::string_view description);

  // `gh` in `dir`: standard output, or "gh {args} failed: ..." on a start failure or refusal.
  static Result<std::string> gh_capture(const std::filesystem::path& dir,
                                        const std::vector<std::string>& args);
  // The current branch's pull request; none when gh finds none (or refuses).
  Result<std::optional<nlohmann::json>> gh_pr_view_json() const;
  Result<std::optional<std::uint64_t>> gh_pr_number() const;
  Result<std::string> gh_pr_diff(std::uint64_t number) const;
  Result<std::string> gh_pr_create(std::string_view title, std::string_view body) const;
  Result<void> gh_pr_edit(std::uint64_t number, std::string_view title,
                          std::string_view body) const;
  // Only the number lookup can fail; every later failure leaves its text empty.
  Result<CommentBundle> gh_pr_comments(std::optional<std::uint64_t> number = {}) const;

 private:
  GitService(std::filesystem::path root, std::filesystem::path path)
      : root_(std::move(root)), path_(std::move(path)) {}
  Result<std::string> output_or(const std::vector<std::string>& args,
                                std::string_view failure_prefix) const;

  std::filesystem::path root_;
  std::filesystem::path path_;
};

// The staged diff of `file` (made relative to `dir`), none on any failure or when empty.
std::optional<std::string> get_file_diff(const std::filesystem::path& dir,
                                         const std::filesystem::path& file);
// git's change summary of the working tree at `dir`, none on any failure or when empty.
std::optional<std::string> get_working_diff(const std::filesystem::path& dir);

}  // namespace vesk::git
