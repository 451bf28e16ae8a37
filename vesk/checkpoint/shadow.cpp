// The shadow repository of one session: snapshots before mutating tools, listing, restoring.
#include "vesk/checkpoint/shadow.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "vesk/checkpoint/git_ops.h"
#include "vesk/util/atomic.h"
#include "vesk/util/plain_text.h"

namespace vesk::checkpoint {
namespace fs = std::filesystem;
using git_ops::command::commit_config;
using git_ops::command::git_output;
using git_ops::command::run_git;

namespace {

// Keeps a session's checkpoints as commits in a bare git repository, running git as a child
// process. init prepares the repository, the exclusions and the tool list; snap stages the tree
// and commits only when the index differs from HEAD; list reads number and turn back from the
// commit subjects, and the restores find their target through it. A restore first saves what it
// would lose under a ref, then moves HEAD back, which also sets the next number. A turn whose
// first snapshot finds nothing new leaves a ref instead of a commit. Snapshot, preview and restore
// share one index, and each relies on having just staged it.
std::vector<std::string> with_commit_config(std::vector<std::string> args) {
  std::vector<std::string> all = commit_config();
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

// Stages the whole tree; true when the shadow index then differs from HEAD.
Result<bool> stage_changes(const fs::path& git_dir, const fs::path& work_tree) {
  // "-A" stages deletions as well as new and edited files, so a file removed from the tree is also
  // missing from the next checkpoint.
  if (auto r = run_git(git_dir, work_tree, {"add", "-A"}); !r) return fail(std::move(r.error()));
  rt::Command cmd = git_ops::command::git_cmd(git_dir, work_tree);
  cmd.argv.insert(cmd.argv.end(), {"diff", "--cached", "--quiet"});
  cmd.in = rt::Stdio::Inherit;
  cmd.out = rt::Stdio::Inherit;
  cmd.err = rt::Stdio::Inherit;
  auto child = rt::Child::spawn(cmd);
  if (!child) return fail(std::move(child.error()));
  auto status = child->wait();
  if (!status) return fail(std::move(status.error()));
  // With --quiet the exit status is the answer: 0 means index and HEAD agree, 1 means they differ.
  // Any status other than success reads as changed. Before the first commit git compares with an
  // empty tree, so a tree without files counts as unchanged.
  return !status->success();
}

// Git ends its output with a newline, which would spoil an id passed on as an argument.
std::string trimmed(std::string_view t) { return std::string(util::trim_space(t)); }

// The work tree's files, as last staged, that `commit` does not hold.
Result<std::vector<std::string>> added_since(const fs::path& git_dir, const fs::path& work_tree,
                                             const std::string& commit) {
  // Reads the index, not the folder, so stage_changes must have run just before. "-z" gives names
  // raw and ended by a NUL; without it git quotes names with unusual characters.
  auto out = git_output(git_dir, work_tree,
                        {"diff-index", "--cached", "--name-only", "-z", "--diff-filter=A", commit});
  if (!out) return fail(std::move(out.error()));
  std::vector<std::string> files;
  std::string_view rest = *out;
  while (!rest.empty()) {
    const std::size_t nul = rest.find('\0');
    if (nul != 0) files.emplace_back(rest.substr(0, nul));
    // A last name without its NUL has already been taken by the line above, since substr with npos
    // runs to the end.
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return files;
}

// Searches only what list returns, the chain from HEAD. After a rewind from 5 to 2, number 3 is
// "not found" until a new snapshot takes it.
Result<CheckpointEntry> numbered(const ShadowCheckpoint& cp, std::uint64_t number) {
  auto entries = cp.list();
  if (!entries) return fail(std::move(entries.error()));
  auto it = std::ranges::find_if(*entries, [&](const auto& e) { return e.number == number; });
  if (it == entries->end()) return fail(Error::cli(fmt::format("checkpoint {} not found", number)));
  return std::move(*it);
}

// Where each turn began when its first snapshot found nothing to record: the checkpoint the
// tree still equalled then. A turn whose first snapshot made a checkpoint needs none.
constexpr std::string_view kTurnStarts = "refs/vesk/turn-start/";

Result<void> note_turn_start(const fs::path& git_dir, const fs::path& work_tree,
                             std::uint64_t turn) {
  auto last = git_output(git_dir, work_tree, {"log", "-1", "--format=%H|%s"});
  if (!last) return fail(std::move(last.error()));
  const std::string line = trimmed(*last);
  const std::size_t bar = line.find('|');
  if (bar == std::string::npos) return {};  // no checkpoint yet to point at
  const auto head = git_ops::command::parse_checkpoint_subject(line.substr(bar + 1));
  // HEAD is already a checkpoint of this turn, so the turn began there or earlier. In a reopened
  // session, where noted_turn_ is empty, this also keeps a start recorded earlier from being moved
  // forward.
  if (head.number != 0 && head.turn == turn) return {};
  return run_git(
      git_dir, work_tree,
      {"update-ref", std::string(kTurnStarts) + std::to_string(turn), line.substr(0, bar)});
}

// The recorded turn starts: turn and commit id.
Result<std::vector<std::pair<std::uint64_t, std::string>>> turn_starts(const fs::path& git_dir,
                                                                       const fs::path& work_tree) {
  auto out =
      git_output(git_dir, work_tree,
                 {"for-each-ref", "--format=%(refname)|%(objectname)", std::string(kTurnStarts)});
  if (!out) return fail(std::move(out.error()));
  std::vector<std::pair<std::uint64_t, std::string>> starts;
  std::string_view rest = *out;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const std::size_t bar = line.find('|');
    if (!line.starts_with(kTurnStarts) || bar == std::string_view::npos) continue;
    // For "refs/vesk/turn-start/2|<id>" the prefix is 21 characters and the bar is at 22, so one
    // character, "2", is parsed. The prefix check above guarantees that the subtraction cannot go
    // below zero.
    const auto turn =
        git_ops::command::parse_u64(line.substr(kTurnStarts.size(), bar - kTurnStarts.size()));
    if (turn) starts.emplace_back(*turn, std::string(line.substr(bar + 1)));
  }
  return starts;
}

// Makes one shell argument of a string. Plain words pass unchanged, an empty string becomes '',
// and the rest goes in single quotes, where it's becomes 'it'\''s'.
std::string shell_word(std::string_view s) {
  if (!s.empty() && s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                        "0123456789_-./=:@+%") == std::string_view::npos)
    return std::string(s);
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

// Opening a known session id keeps its history and only refreshes the exclusions and the tool
// list. The object is filled in after the last step that can fail, so a caller never gets a
// half-prepared one.
Result<ShadowCheckpoint> ShadowCheckpoint::init(std::string_view session_id,
                                                const fs::path& work_dir) {
  auto dir = git_ops::rewind::checkpoints_dir();
  if (!dir) return fail(std::move(dir.error()));
  const fs::path git_dir = *dir / std::string(session_id);
  // The repository is a copy of the whole tree, secrets included: the folders are the owner's
  // alone, and git makes every file and folder in it so (see git_ops::command::git_cmd).
  struct stat folder {};
  // The mask picks the bits of group and others: 0755 & 077 is 055, so open, while 0700 gives 0.
  // It is read before make_private_dirs runs, so it tells how the folder was found.
  const bool was_open = ::stat(dir->c_str(), &folder) == 0 && (folder.st_mode & 077) != 0;
  if (auto made = util::make_private_dirs(*dir); !made) return fail(Error::io(made.error()));
  if (was_open) util::close_to_others(*dir);
  struct stat repo {};
  if (::stat(git_dir.c_str(), &repo) == 0 && (repo.st_mode & 077) != 0)
    util::close_to_others(git_dir);  // one an earlier version made under the umask
  if (auto made = util::make_private_dirs(git_dir); !made) return fail(Error::io(made.error()));
  std::error_code ec;
  // HEAD marks a finished repository; a bare folder without it is initialised. An error while
  // looking counts as missing and does not throw.
  if (!fs::exists(git_dir / "HEAD", ec)) {
    // git refuses a bare initialisation that is also given a work tree.
    rt::Command cmd;
    cmd.argv = git_ops::command::owner_only_git();
    cmd.argv.insert(cmd.argv.end(), {"init", "--bare", "--quiet"});
    cmd.env = {{"GIT_DIR", git_dir.string()}, {"GIT_WORK_TREE", std::nullopt}};
    cmd.out = rt::Stdio::Inherit;
    cmd.err = rt::Stdio::Inherit;
    auto child = rt::Child::spawn(cmd);
    if (!child) return fail(std::move(child.error()));
    auto status = child->wait();
    if (!status) return fail(std::move(status.error()));
    if (!status->success()) {
      return fail(Error::cli(fmt::format("git [\"init\", \"--bare\"] failed with {}",
                                         git_ops::command::exit_code_text(*status))));
    }
  }
  // Has to come before the first snapshot, because "git add" reads these exclusions. A new pattern
  // does not drop a file that earlier checkpoints already track.
  if (auto r = git_ops::rewind::apply_rewind_ignore(git_dir, work_dir); !r) {
    return fail(std::move(r.error()));
  }
  auto tools = git_ops::rewind::load_mutating_tools();
  if (!tools) return fail(std::move(tools.error()));
  ShadowCheckpoint cp;
  cp.session_id_ = std::string(session_id);
  cp.work_tree_ = work_dir;
  cp.git_dir_ = git_dir;
  cp.mutating_tools_ = std::move(*tools);
  return cp;
}

bool ShadowCheckpoint::is_mutating(std::string_view tool_name) const {
  return std::ranges::find(mutating_tools_, tool_name) != mutating_tools_.end();
}

// The work tree is staged in either case. A difference from HEAD becomes a commit; no difference
// leaves at most a turn-start ref, so numbers are not spent on unchanged trees.
Result<void> ShadowCheckpoint::snap(std::string_view label, std::uint64_t turn) {
  auto changed = stage_changes(git_dir_, work_tree_);
  if (!changed) return fail(std::move(changed.error()));
  if (!*changed) {
    // An empty optional equals no turn, not even 0, so the first unchanged snapshot of turn 0 is
    // still recorded.
    if (noted_turn_ == turn) return {};
    if (auto r = note_turn_start(git_dir_, work_tree_, turn); !r) return r;
    // Set only once git has stored the start, so after a failure the next snapshot tries again.
    noted_turn_ = turn;
    return {};
  }
  auto n = git_ops::command::commit_count(git_dir_, work_tree_);
  if (!n) return fail(std::move(n.error()));
  // The subject is the only place where number, turn and label are stored, so its form must stay
  // readable for parse_checkpoint_subject. With two commits in the chain, a bash call in turn 1
  // gives "checkpoint-3: t1: bash".
  const std::string subject = fmt::format("checkpoint-{}: t{}: {}", *n + 1, turn, label);
  return run_git(git_dir_, work_tree_, with_commit_config({"commit", "--quiet", "-m", subject}));
}

Result<std::vector<CheckpointEntry>> ShadowCheckpoint::list() const {
  // The subject comes last because a label may contain a bar itself: only the first two bars of a
  // line are treated as separators.
  auto out = git_output(git_dir_, work_tree_, {"log", "--reverse", "--format=%H|%ct|%s"});
  if (!out) return fail(std::move(out.error()));
  std::vector<CheckpointEntry> entries;
  std::string_view rest = *out;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::size_t p1 = line.find('|');
    CheckpointEntry e;
    std::string_view stamp;
    std::string_view subject;
    e.commit_id = std::string(line.substr(0, p1));
    if (p1 != std::string_view::npos) {
      const std::string_view after = line.substr(p1 + 1);
      const std::size_t p2 = after.find('|');
      stamp = after.substr(0, p2);
      if (p2 != std::string_view::npos) subject = after.substr(p2 + 1);
    }
    e.timestamp = git_ops::command::parse_u64(trimmed(stamp)).value_or(0);
    auto s = git_ops::command::parse_checkpoint_subject(subject);
    // Number 0 means the commit is no checkpoint. Leaving it out keeps it from being listed or
    // chosen, though it still counts towards the next number.
    if (s.number == 0) continue;
    e.number = s.number;
    e.turn = s.turn;
    e.label = std::move(s.label);
    entries.push_back(std::move(e));
  }
  return entries;
}

Result<std::vector<std::string>> ShadowCheckpoint::files_removed_by(
    std::uint64_t number, const fs::path& work_tree) const {
  auto it = numbered(*this, number);
  if (!it) return fail(std::move(it.error()));
  // Only the shadow index changes here; the next snapshot stages the tree the same way.
  auto changed = stage_changes(git_dir_, work_tree);
  if (!changed) return fail(std::move(changed.error()));
  return added_since(git_dir_, work_tree, it->commit_id);
}

std::string ShadowCheckpoint::removed_note(const RestoreOutcome& outcome,
                                           const fs::path& work_tree) const {
  if (outcome.removed.empty()) return {};
  std::string names, words;
  for (const auto& f : outcome.removed) {
    names += (names.empty() ? "" : ", ") + f;
    // Each word brings its own leading space, which is why the format below ends in "--{}": a.txt
    // and b.txt give "-- a.txt b.txt". The names stop git from checking out the whole saved tree
    // over the restored one.
    words += " " + shell_word(f);
  }
  return fmt::format(
      "Removed {} file(s) the checkpoint does not have: {}. To get them back: git --git-dir={} "
      "--work-tree={} checkout {} --{}",
      outcome.removed.size(), names, shell_word(git_dir_.string()), shell_word(work_tree.string()),
      outcome.kept_ref, words);
}

// The order protects the user's files: look up the target, stage, save under a ref, and only then
// touch the tree. A failure anywhere before the first hard reset leaves the files in the work tree
// as they were.
Result<RestoreOutcome> ShadowCheckpoint::restore(std::uint64_t number, const fs::path& work_tree) {
  auto it = numbered(*this, number);
  if (!it) return fail(std::move(it.error()));
  // The rewind may bring the same turn number round again, and its new start then has to be
  // recorded afresh.
  noted_turn_.reset();

  // Before the tree is rolled back, what it holds now and the checkpoints after the target are
  // kept under a ref of their own: a commit on top of HEAD when anything changed since the last
  // checkpoint, else HEAD itself. HEAD does not move, so numbering stays that of the chain.
  auto changed = stage_changes(git_dir_, work_tree);
  if (!changed) return fail(std::move(changed.error()));
  RestoreOutcome outcome;
  // Has to be asked while the index still holds the tree as found; the resets below overwrite it.
  auto removed = added_since(git_dir_, work_tree, it->commit_id);
  if (!removed) return fail(std::move(removed.error()));
  outcome.removed = std::move(*removed);
  auto head = git_output(git_dir_, work_tree, {"rev-parse", "--verify", "--quiet", "HEAD"});
  if (!head) return fail(std::move(head.error()));
  std::string keep = trimmed(*head);
  if (*changed) {
    // write-tree stores the staged index as a tree, and commit-tree wraps that in a commit without
    // moving HEAD.
    auto tree = git_output(git_dir_, work_tree, {"write-tree"});
    if (!tree) return fail(std::move(tree.error()));
    std::vector<std::string> args = {"commit-tree", trimmed(*tree), "-m", "pre-rewind"};
    // Inserted after the tree id, giving "commit-tree <tree> -p <head> -m pre-rewind". The parent
    // link is what keeps the later checkpoints reachable: after a rewind from 5 to 2, the saved
    // commit's parent is 5.
    if (!keep.empty()) args.insert(args.begin() + 2, {"-p", keep});
    auto commit = git_output(git_dir_, work_tree, with_commit_config(std::move(args)));
    if (!commit) return fail(std::move(commit.error()));
    if (!trimmed(*commit).empty()) keep = trimmed(*commit);
  }
  if (!keep.empty()) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // The time sorts the rewinds, and the start of the commit id tells apart two that fall in the
    // same second.
    const std::string ref = fmt::format(
        "refs/vesk/pre-rewind/{}-{}", std::chrono::duration_cast<std::chrono::seconds>(now).count(),
        keep.substr(0, 12));
    if (auto r = run_git(git_dir_, work_tree, {"update-ref", ref, keep}); !r) {
      return fail(std::move(r.error()));
    }
    outcome.kept_ref = ref;
  }
  // Saved above, the tree's own changes would only make the checkout refuse.
  if (*changed) {
    if (auto r = run_git(git_dir_, work_tree, {"reset", "--quiet", "--hard", "HEAD"}); !r) {
      return fail(std::move(r.error()));
    }
  }
  // Checking out a commit id detaches HEAD, so the branch keeps its old tip and later snapshots
  // build on from the target.
  if (auto r = run_git(git_dir_, work_tree, {"checkout", "--quiet", it->commit_id}); !r) {
    return fail(std::move(r.error()));
  }
  // HEAD is at the target by now, so this only brings index and files into line with it.
  if (auto r = run_git(git_dir_, work_tree, {"reset", "--quiet", "--hard", it->commit_id}); !r)
    return fail(std::move(r.error()));
  return outcome;
}

Result<RestoreOutcome> ShadowCheckpoint::restore_for_turn(std::uint64_t turn,
                                                          const fs::path& work_tree) {
  auto entries = list();
  if (!entries) return fail(std::move(entries.error()));
  // Walks from the newest back. With turns 0, 1, 1, 3 and turn 2 asked for, it passes over 3 and
  // takes the second checkpoint of turn 1. Entries without a turn are skipped.
  for (auto it = entries->rbegin(); it != entries->rend(); ++it) {
    if (it->turn && *it->turn <= turn) return restore(it->number, work_tree);
  }
  return fail(Error::cli(fmt::format("no checkpoint found for turn {}", turn)));
}

// Merges two sources, the turn-start refs and the turns in the checkpoint subjects, picks the
// lowest turn not below the one asked for, and then deletes the refs of the undone turns.
Result<RestoreOutcome> ShadowCheckpoint::restore_turn_start(std::uint64_t turn,
                                                            const fs::path& work_tree) {
  auto entries = list();
  if (!entries) return fail(std::move(entries.error()));
  auto starts = turn_starts(git_dir_, work_tree_);
  if (!starts) return fail(std::move(starts.error()));
  // The earliest snapshot at or after the turn's start: by turn, and within one turn a start
  // recorded without a checkpoint before the turn's own first checkpoint.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> best;  // (turn, checkpoint number)
  auto consider = [&](std::uint64_t t, std::uint64_t number) {
    // The strict "<" lets the first candidate of a turn win. Starts are offered before
    // checkpoints, and checkpoints oldest first, so a recorded start beats the turn's own commits
    // and an early commit beats a later one.
    if (t >= turn && (!best || t < best->first)) best.emplace(t, number);
  };
  for (const auto& [t, commit] : *starts) {
    // A start whose commit is no longer in the chain is passed over, as restore could not find its
    // number.
    auto e = std::ranges::find_if(*entries, [&](const auto& x) { return x.commit_id == commit; });
    if (e != entries->end()) consider(t, e->number);
  }
  for (const auto& e : *entries) {
    if (e.turn) consider(*e.turn, e.number);
  }
  RestoreOutcome outcome;
  // With no candidate the tree is left alone and the outcome stays empty.
  if (best) {
    auto r = restore(best->second, work_tree);
    if (!r) return r;
    outcome = std::move(*r);
  }
  // The undone turns' starts go with them: their numbers are used again.
  for (const auto& [t, commit] : *starts) {
    // Reached only after a successful restore, so a failed one keeps its refs and can be tried
    // again.
    if (t < turn) continue;
    const std::string ref = std::string(kTurnStarts) + std::to_string(t);
    if (auto r = run_git(git_dir_, work_tree_, {"update-ref", "-d", ref}); !r) {
      return fail(std::move(r.error()));
    }
  }
  return outcome;
}

}  // namespace vesk::checkpoint
