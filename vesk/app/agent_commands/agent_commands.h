// `vesk agent`: spawn, list, send to, follow, interrupt and stop background agents, and the
// entry of their worker processes. Every action works through the agent's files.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "vesk/agent/store.h"
#include "vesk/config/load.h"
#include "vesk/util/error.h"

namespace vesk::app::agent_commands {

using Args = std::vector<std::string>;

// The seven lines `agent help` prints.
extern const char* const kUsage;

Result<void> handle_agent_subcommand(const std::optional<std::string>& action, const Args& args,
                                     const config::LoadedConfig& loaded, std::ostream& out);

// The first word as the agent id.
Result<std::string> next_id(const Args& args);
// The words after the id joined with single spaces.
std::string rest_after_id(const Args& args);

namespace args {
struct SpawnFlags {
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> label;
  std::optional<std::string> prompt;
  bool operator==(const SpawnFlags&) const = default;
};
SpawnFlags spawn_flags(const Args& words);
std::optional<std::string> message_from_args(const Args& words);
}  // namespace args

namespace detach {
// The running program when its file name is exactly "vesk", else ~/.local/bin/vesk.
std::filesystem::path worker_bin();
// Starts `vesk agent worker <id>` detached: a session of its own, null streams, no other
// descriptor of ours. Returns its pid.
Result<pid_t> spawn_detached_worker(const std::string& id);
}  // namespace detach

namespace list {
bool worker_alive(const agent::store::AgentMeta& meta);
bool is_running(const agent::store::AgentMeta& meta);
Result<void> run(std::ostream& out);
}  // namespace list

namespace stop {
// Ends the process by force; a process that is gone already counts as ended.
Result<void> signal_term(pid_t pid);
void wait_until_gone(pid_t pid, std::chrono::milliseconds limit);
Result<void> run(const std::string& id, std::ostream& out);
}  // namespace stop

namespace spawn {
Result<void> run(const Args& words, const config::LoadedConfig& loaded, std::ostream& out);
}
namespace send {
Result<void> run(const std::string& id, const Args& words, std::ostream& out);
}
namespace interrupt {
Result<void> run(const std::string& id, const Args& words, std::ostream& out);
}
namespace attach {
Result<void> run(const std::string& id, std::ostream& out);
}

Result<void> worker(const std::string& id);

}  // namespace vesk::app::agent_commands
