// One session's private history of its working directory: a bare repository under
// ~/.vesk/checkpoints/<session id> whose work tree is the session's directory, one commit per
// checkpoint, listed and restored by number or by turn.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/util/error.h"

namespace vesk::checkpoint {

struct CheckpointEntry {
  std::string commit_id;
  std::uint64_t timestamp = 0;
  std::uint64_t number = 0;
  std::optional<std::uint64_t> turn;
  std::string label;

  bool operator==(const CheckpointEntry&) const = default;
};

// What a restore did beyond putting the checkpoint's files back.
struct RestoreOutcome {
  // Files of the work tree (outside the exclusions) that the checkpoint does not hold: the
  // restore deleted them, the user's own among them. Relative to the work tree.
  std::vector<std::string> removed;
  // The ref that keeps what the tree held before the restore; empty when there was nothing.
  std::string kept_ref;
};

class ShadowCheckpoint {
 public:
  virtual ~ShadowCheckpoint() = default;

  // Creates (or reuses) the session's shadow repository and rewrites its exclusion file.
  static Result<ShadowCheckpoint> init(std::string_view session_id,
                                       const std::filesystem::path& work_dir);

  // Exact match against the list of mutating tools.
  virtual bool is_mutating(std::string_view tool_name) const;
  // Records the working tree under `label` and `turn`; success also when nothing changed.
  virtual Result<void> snap(std::string_view label, std::uint64_t turn);
  // The checkpoints reachable from the shadow HEAD, oldest first.
  Result<std::vector<CheckpointEntry>> list() const;
  // The files a restore of checkpoint `number` would delete (see RestoreOutcome::removed).
  Result<std::vector<std::string>> files_removed_by(std::uint64_t number,
                                                    const std::filesystem::path& work_tree) const;
  // Puts `work_tree` back to checkpoint `number`. What the tree held before, and the
  // checkpoints after the target, stay reachable under refs/vesk/pre-rewind/.
  Result<RestoreOutcome> restore(std::uint64_t number, const std::filesystem::path& work_tree);
  // Restores the newest checkpoint taken in `turn` or earlier.
  Result<RestoreOutcome> restore_for_turn(std::uint64_t turn,
                                          const std::filesystem::path& work_tree);
  // Puts `work_tree` back as it was when `turn` began: where the first snapshot of that turn
  // (or, when it snapped nothing, of the next turn that did) found it, also when that snapshot
  // made no checkpoint because nothing had changed. With no snapshot since, the agent changed
  // nothing and the tree stays as it is.
  Result<RestoreOutcome> restore_turn_start(std::uint64_t turn,
                                            const std::filesystem::path& work_tree);
  // A line naming the files a restore removed and the command that brings them back; empty
  // when it removed none.
  std::string removed_note(const RestoreOutcome& outcome,
                           const std::filesystem::path& work_tree) const;

  const std::string& session_id() const { return session_id_; }
  const std::filesystem::path& work_tree() const { return work_tree_; }
  const std::filesystem::path& git_dir() const { return git_dir_; }
  const std::vector<std::string>& mutating_tools() const { return mutating_tools_; }

 protected:
  // For stand-ins that record what the engine asks of them.
  ShadowCheckpoint() = default;

 private:
  std::string session_id_;
  std::filesystem::path work_tree_;
  std::filesystem::path git_dir_;
  std::vector<std::string> mutating_tools_;
  // The turn whose start an unchanged snapshot last recorded, so later ones in it ask git
  // nothing more.
  std::optional<std::uint64_t> noted_turn_;
};

}  // namespace vesk::checkpoint
