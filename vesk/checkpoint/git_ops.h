// Running git against a shadow repository (GIT_DIR) and the tree it records (GIT_WORK_TREE),
// and the settings files that shape what it records.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/util/error.h"
#include "vesk/util/rt/process.h"

namespace vesk::checkpoint::git_ops {

namespace rewind {

// ~/.vesk/checkpoints, or "cannot determine home directory".
Result<std::filesystem::path> checkpoints_dir();

// The tool names of ~/.vesk/checkpoint-tools.toml (written with its built-in line when
// missing); the strings of `tools` in order, other elements skipped.
Result<std::vector<std::string>> load_mutating_tools();
// The same for ~/.vesk/rewind-ignore.toml and its `patterns`.
Result<std::vector<std::string>> load_rewind_ignore_patterns();
// Rewrites <git_dir>/info/exclude with the rewind-ignore patterns. With a work tree that
// holds ~/.vesk, that directory is excluded too, so a snapshot never records the shadow
// repositories, logs and sessions themselves.
Result<void> apply_rewind_ignore(const std::filesystem::path& git_dir,
                                 const std::optional<std::filesystem::path>& work_tree = {});

}  // namespace rewind

namespace command {

// The start of an argv that runs git with umask 077, so that whatever the user's umask every
// file and folder git makes in a shadow repository (a copy of the project) is the owner's alone.
std::vector<std::string> owner_only_git();

// `git` with GIT_DIR and GIT_WORK_TREE set, run in the work tree as owner_only_git() does; no
// arguments yet.
rt::Command git_cmd(const std::filesystem::path& git_dir, const std::filesystem::path& work_tree);
// All streams inherited; "git [\"a\", \"b\"] failed with Some(1)" on a non-zero exit.
Result<void> run_git(const std::filesystem::path& git_dir, const std::filesystem::path& work_tree,
                     const std::vector<std::string>& args);
// Standard output (lossy UTF-8) whatever the exit status.
Result<std::string> git_output(const std::filesystem::path& git_dir,
                               const std::filesystem::path& work_tree,
                               const std::vector<std::string>& args);
// Commits reachable from HEAD; 0 without any.
Result<std::uint64_t> commit_count(const std::filesystem::path& git_dir,
                                   const std::filesystem::path& work_tree);

struct Subject {
  std::uint64_t number = 0;  // 0: not a checkpoint subject
  std::optional<std::uint64_t> turn;
  std::string label;
};
Subject parse_checkpoint_subject(std::string_view subject);

// An unsigned decimal with an optional leading '+'; none for anything else or an overflow.
std::optional<std::uint64_t> parse_u64(std::string_view text);
// The argument list as "[\"a\", \"b\"]" with quotes, backslashes and control characters
// escaped.
std::string quoted_args(const std::vector<std::string>& args);
// "Some(1)", or "None" for a process ended by a signal.
std::string exit_code_text(const rt::ExitStatus& status);

// What a commit in a shadow repository passes before "commit": an identity of its own, and
// neither signing nor the user's hooks, so snapshots never wait on a key or fail on a hook.
std::vector<std::string> commit_config();

}  // namespace command

}  // namespace vesk::checkpoint::git_ops
