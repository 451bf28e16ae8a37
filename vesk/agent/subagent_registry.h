// The process-wide records of sub-agents: the git worktrees registered for them and the outcomes
// of the ones that ran detached in the background. Nothing registers a sub-agent in this build,
// so both start and stay empty until the sub-agent layer fills them.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "vesk/agent/record.h"

namespace vesk::agent::subagent {

using agent::AgentPhase;
using agent::phase_name;

struct WorktreeEntry {
  std::string id;
  AgentPhase status = AgentPhase::Starting;
  std::string binary;
  std::string branch;  // may be empty
  std::string worktree;
  std::string repo;
};

struct BgResult {
  std::string label;
  std::string output;
  AgentPhase status = AgentPhase::Starting;
};

namespace worktree {
// A copy of every registered entry, in no particular order.
std::vector<WorktreeEntry> worktree_entries();
// Stores a copy under its id, replacing an entry of that id.
void register_entry(WorktreeEntry e);
// Unknown ids are ignored.
void unregister_entry(const std::string& id);
void update_status(const std::string& id, AgentPhase status);
}  // namespace worktree

namespace bg_results {
// (sub-agent id, result) pairs, in no particular order.
std::vector<std::pair<std::string, BgResult>> results();
void record(std::string id, BgResult r);
// {label, empty text, Starting} under the id, replacing an earlier entry.
void record_start(const std::string& id, std::string label);
// Only for a recorded id: sets the phase and replaces the text.
void record_done(const std::string& id, AgentPhase phase, std::string text);
}  // namespace bg_results

}  // namespace vesk::agent::subagent
