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
void register_entry(WorktreeEntry e);
}  // namespace worktree

namespace bg_results {
// (sub-agent id, result) pairs, in no particular order.
std::vector<std::pair<std::string, BgResult>> results();
void record(std::string id, BgResult r);
}  // namespace bg_results

}  // namespace vesk::agent::subagent
