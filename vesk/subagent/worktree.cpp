/*
 * Creates, registers and retires the git worktrees of sub-agents. An entry begins in
 * setup_worktree() inside a repository or in register_session() for a plain directory, and lives
 * in the agent registry, to which the short functions forward. cleanup_worktree() ends it in a
 * fixed order: commit, move to the trash, prune, unregister. Creating and pruning go through
 * GitService, while commands that must see the worktree's own files run git there directly.
 */
#include "vesk/subagent/worktree.h"

#include <fmt/format.h>

#include <atomic>

#include "vesk/git/git_service.h"
#include "vesk/log/event_sink.h"
#include "vesk/util/git_discovery.h"
#include "vesk/util/platform.h"
#include "vesk/util/rt/process.h"
#include "vesk/util/trash.h"

namespace vesk::subagent::worktree {
namespace fs = std::filesystem;
namespace reg = agent::subagent::worktree;

namespace {
// Starts at 0 in each process and is atomic, so sessions started on several threads draw different
// numbers.
std::atomic<std::uint64_t> g_session_seq{0};

// git in the worktree itself (a service opened there would run in the main checkout).
Result<rt::Output> git_in(
    const fs::path& dir, std::vector<std::string> args,
    std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
  rt::Command cmd;
  // The directory and arguments are separate items, so a path with spaces needs no quoting.
  cmd.argv = {"git", "-C", dir.string()};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.env = std::move(env);
  cmd.timeout = std::chrono::seconds(120);
  return rt::run(cmd);
}

Result<void> git_ok(const fs::path& dir, std::vector<std::string> args,
                    std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
  auto r = git_in(dir, args, std::move(env));
  if (!r) return std::unexpected(r.error());
  // git_in() gives a value even when git ran and failed; here a failing exit becomes an error that
  // carries git's own message.
  if (!r->status.success()) {
    return std::unexpected(Error::cli(fmt::format("git {} exited with {}: {}", fmt::join(args, " "),
                                                  r->status.display(), r->err)));
  }
  return {};
}
}  // namespace

fs::path worktrees_base() {
  return platform::home_dir().value_or(fs::path(".")) / ".vesk/worktrees";
}

std::string new_session_id() {
  // fetch_add returns the number before the increase, so the first two ids of a process end in -0
  // and -1, even within one millisecond.
  const std::uint64_t seq = g_session_seq.fetch_add(1);
  return fmt::format("subagent-{}-{}", log::sink::now_ms(), seq);
}

Result<std::optional<WorktreeEntry>> setup_worktree(const fs::path& workdir,
                                                    const std::string& bin) {
  const auto root = util::git::find_git_root(workdir);
  if (!root) return std::optional<WorktreeEntry>{};
  const std::string id = new_session_id();
  const fs::path base = worktrees_base();
  const fs::path dir = base / id;
  std::error_code ec;
  // Only the base is made here; git creates the session's own directory when it adds the worktree.
  fs::create_directories(base, ec);
  if (ec) return std::unexpected(Error::io(ec));
  const std::string branch = "vesk-subagent-" + id;
  auto svc = git::GitService::open(*root);
  if (!svc) return std::unexpected(svc.error());
  if (auto added = svc->worktree_add(dir, branch); !added) return std::unexpected(added.error());
  WorktreeEntry e{id, AgentPhase::Starting, bin, branch, dir.string(), root->string()};
  // Comes after the worktree exists, so a failed add leaves no entry behind.
  register_worktree(e);
  return std::optional<WorktreeEntry>(std::move(e));
}

WorktreeEntry register_session(const fs::path& workdir, const std::string& bin) {
  // The workdir stands for both worktree and repository. Such an entry is ended with
  // unregister_worktree(); cleanup_worktree() would move the workdir itself to the trash.
  WorktreeEntry e{new_session_id(), AgentPhase::Starting, bin, "",
                  workdir.string(), workdir.string()};
  register_worktree(e);
  return e;
}

void register_worktree(const WorktreeEntry& e) { reg::register_entry(e); }
void unregister_worktree(const std::string& id) { reg::unregister_entry(id); }
void update_worktree_status(const std::string& id, AgentPhase status) {
  reg::update_status(id, status);
}
std::vector<WorktreeEntry> worktree_entries() { return reg::worktree_entries(); }

Result<bool> commit_pending_work(const WorktreeEntry& e) {
  const fs::path dir = e.worktree;
  auto status = git_in(dir, {"status", "--porcelain"});
  if (!status) return std::unexpected(status.error());
  if (!status->status.success()) {
    return std::unexpected(Error::cli(
        fmt::format("git status exited with {}: {}", status->status.display(), status->err)));
  }
  // No output means nothing changed or untracked. Commits the sub-agent made itself are already on
  // the branch and do not count; ignored files are not listed and go to the trash with the
  // directory.
  if (status->out.empty()) return false;
  if (auto added = git_ok(dir, {"add", "-A"}); !added) return std::unexpected(added.error());
  // A machine without a git identity still keeps the work, under a fixed author.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  auto email = git_in(dir, {"config", "user.email"});
  // A lookup that fails, or an address that is missing or empty, leads to the fixed author;
  // otherwise env stays empty and git uses its own settings.
  if (!email || !email->status.success() || email->out.empty()) {
    env = {{"GIT_AUTHOR_NAME", "vesk sub-agent"},
           {"GIT_AUTHOR_EMAIL", "vesk-subagent@localhost"},
           {"GIT_COMMITTER_NAME", "vesk sub-agent"},
           {"GIT_COMMITTER_EMAIL", "vesk-subagent@localhost"}};
  }
  if (auto done = git_ok(dir, {"commit", "-q", "-m", "Sub-agent work of " + e.id}, env); !done) {
    return std::unexpected(done.error());
  }
  return true;
}

Result<bool> cleanup_worktree(const WorktreeEntry& e) {
  // Must come first, since git needs the files in place; if it fails, nothing has been moved.
  auto committed = commit_pending_work(e);
  if (!committed) return std::unexpected(committed.error());
  if (auto moved = util::move_to_trash(e.worktree); !moved) return std::unexpected(moved.error());
  // Prune drops records of worktrees whose directory is gone, so it has to follow the move. Its
  // result is ignored: the work is committed by now, and the entry is removed either way.
  if (auto svc = git::GitService::open(e.repo)) (void)svc->worktree_prune();
  unregister_worktree(e.id);
  return *committed;
}

std::string committed_line(const WorktreeEntry& e) {
  return fmt::format("Changes committed on branch {}", e.branch);
}

}  // namespace vesk::subagent::worktree
