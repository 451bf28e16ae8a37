// What one in-process agent run is: its configuration, its identity while it lives, its phase
// and how it ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vesk::agent {

// One byte, shown in lower case. Also the status of a sub-agent worktree and a background result.
enum class AgentPhase : std::uint8_t { Starting = 0, Running = 1, Complete = 2, Failed = 3 };
// "starting", "running", "complete", "failed".
const char* phase_name(AgentPhase p);

namespace config {
struct SpawnConfig {
  // "auto-route" (exactly) turns automatic routing on.
  std::string provider;
  std::string model;  // empty: the provider's own default
  std::string prompt;
  std::string label;
  std::filesystem::path workdir;
  std::uint64_t timeout_secs = 600;
};
}  // namespace config
using config::SpawnConfig;

namespace record {
struct AgentRecord {
  std::string id;
  std::string label;
  std::string provider;
  std::string model;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  AgentPhase phase = AgentPhase::Starting;

  static AgentRecord make(std::string id, std::string label, std::string provider,
                          std::string model);
};
}  // namespace record
using record::AgentRecord;

struct AgentOutcome {
  std::string summary;
  std::optional<std::string> error;
  AgentPhase phase = AgentPhase::Complete;
  bool success = true;
};

namespace id {
// "agent-{ms since the epoch}-{n}", n from one process-wide counter, so ids of one millisecond
// still differ.
std::string new_agent_id();
}  // namespace id

}  // namespace vesk::agent
