// Sub-agent records.
#include "vesk/agent/subagent_registry.h"

#include <map>
#include <mutex>

namespace vesk::agent::subagent {

namespace {
std::mutex& mu() {
  static std::mutex m;
  return m;
}
std::map<std::string, WorktreeEntry>& worktrees() {
  static auto* m = new std::map<std::string, WorktreeEntry>;
  return *m;
}
std::map<std::string, BgResult>& bg() {
  static auto* m = new std::map<std::string, BgResult>;
  return *m;
}
}  // namespace

namespace worktree {
std::vector<WorktreeEntry> worktree_entries() {
  std::lock_guard lock(mu());
  std::vector<WorktreeEntry> out;
  for (const auto& [id, e] : worktrees()) out.push_back(e);
  return out;
}
void register_entry(WorktreeEntry e) {
  std::lock_guard lock(mu());
  std::string id = e.id;
  worktrees().insert_or_assign(std::move(id), std::move(e));
}
}  // namespace worktree

namespace bg_results {
std::vector<std::pair<std::string, BgResult>> results() {
  std::lock_guard lock(mu());
  return {bg().begin(), bg().end()};
}
void record(std::string id, BgResult r) {
  std::lock_guard lock(mu());
  bg().insert_or_assign(std::move(id), std::move(r));
}
}  // namespace bg_results

}  // namespace vesk::agent::subagent
