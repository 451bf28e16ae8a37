// Git commands over a discovered repository root.
#include "vesk/git/git_service.h"

#include <chrono>

#include "vesk/util/git_diff.h"
#include "vesk/util/git_discovery.h"
#include "vesk/util/rt/process.h"

namespace vesk::git {

Result<GitService> GitService::open(const std::filesystem::path& path) {
  auto root = util::git::find_git_root(path);
  if (!root) return fail(Error::cli("not a git repository: " + path.string()));
  return GitService(std::move(*root), path);
}

Result<std::optional<std::string>> GitService::run(std::vector<std::string> args) const {
  rt::Command cmd;
  cmd.argv = {"git"};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.cwd = root_;
  cmd.timeout = std::chrono::seconds(30);
  auto out = rt::run(cmd);
  if (!out) return fail(std::move(out.error()));
  if (out->status.code != 0) return fail(Error::tool("git", "git failed: " + out->err));
  if (out->out.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(out->out));
}

Result<std::optional<std::string>> GitService::diff_cached_file(
    const std::filesystem::path& rel) const {
  return run({"diff", "--cached", "--", rel.string()});
}

Result<std::optional<std::string>> GitService::diff_stat() const { return run({"diff", "--stat"}); }

std::optional<std::string> GitService::current_branch() const {
  return util::git::get_branch(root_);
}

std::optional<std::string> get_file_diff(const std::filesystem::path& dir,
                                         const std::filesystem::path& file) {
  const std::filesystem::path rel = util::git::rel_path(file, dir);
  auto svc = GitService::open(dir);
  if (!svc) return std::nullopt;
  auto diff = svc->diff_cached_file(rel);
  if (!diff) return std::nullopt;
  return *diff;
}

std::optional<std::string> get_working_diff(const std::filesystem::path& dir) {
  auto svc = GitService::open(dir);
  if (!svc) return std::nullopt;
  auto stat = svc->diff_stat();
  if (!stat) return std::nullopt;
  return *stat;
}

}  // namespace vesk::git
