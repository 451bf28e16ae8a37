// Git worktrees of sub-agents under ~/.vesk/worktrees and the in-memory registry of sub-agent
// sessions that /agents list shows.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vesk/agent/subagent_registry.h"
#include "vesk/util/error.h"

namespace vesk::subagent::worktree {

using agent::AgentPhase;
using agent::subagent::WorktreeEntry;

// ~/.vesk/worktrees, or ./.vesk/worktrees without a home directory.
std::filesystem::path worktrees_base();
// "subagent-{ms}-{n}", n from one process-wide counter.
std::string new_session_id();

// Nothing outside a repository (no id is drawn); otherwise a new worktree on the branch
// "vesk-subagent-{id}" from HEAD, registered.
Result<std::optional<WorktreeEntry>> setup_worktree(const std::filesystem::path& workdir,
                                                    const std::string& bin);
// An entry without a worktree (the workdir itself, no branch), registered.
WorktreeEntry register_session(const std::filesystem::path& workdir, const std::string& bin);

void register_worktree(const WorktreeEntry& e);
void unregister_worktree(const std::string& id);
void update_worktree_status(const std::string& id, AgentPhase status);
std::vector<WorktreeEntry> worktree_entries();

// What the worktree held that its branch did not, committed on the branch, so the move to the
// trash loses none of the sub-agent's edits. True when a commit was made.
Result<bool> commit_pending_work(const WorktreeEntry& e);
// Commits the pending work, moves the directory to the trash, prunes git's records and
// unregisters the entry. A failure before the move leaves the entry and the directory alone.
// True when the branch received a commit.
Result<bool> cleanup_worktree(const WorktreeEntry& e);
// The line added after an answer whose edits went onto the branch.
std::string committed_line(const WorktreeEntry& e);

}  // namespace vesk::subagent::worktree
