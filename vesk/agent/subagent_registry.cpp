// Sub-agent records.
#include "vesk/agent/subagent_registry.h"

#include <map>
#include <mutex>

namespace vesk::agent::subagent {

namespace {
// Guards both maps. It is not recursive, so a function holding it must not call another that locks
// it.
std::mutex& mu() {
  static std::mutex m;
  return m;
}
// Allocated once and not destroyed, so it stays usable while other threads or static destructors
// run at exit. The reference may be used only under mu().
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
  // Copied first, because moving the entry into the map takes its id along.
  std::string id = e.id;
  worktrees().insert_or_assign(std::move(id), std::move(e));
}
void unregister_entry(const std::string& id) {
  std::lock_guard lock(mu());
  worktrees().erase(id);
}
void update_status(const std::string& id, AgentPhase status) {
  std::lock_guard lock(mu());
  if (auto it = worktrees().find(id); it != worktrees().end()) it->second.status = status;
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
void record_start(const std::string& id, std::string label) {
  // Takes no lock itself, since record does.
  record(id, BgResult{std::move(label), "", AgentPhase::Starting});
}
// Finds and updates under one lock, so no other call can replace the entry in between. The label
// from record_start is kept.
void record_done(const std::string& id, AgentPhase phase, std::string text) {
  std::lock_guard lock(mu());
  auto it = bg().find(id);
  if (it == bg().end()) return;
  it->second.status = phase;
  it->second.output = std::move(text);
}
}  // namespace bg_results

}  // namespace vesk::agent::subagent
