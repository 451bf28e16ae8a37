// The `spawn_subagents` tool: one to eight background agents started through the program's own
// `agent spawn`, waited for through their meta files and answered from their sessions.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "vesk/tool/tool.h"

namespace vesk::tool::spawn_subagents {

inline constexpr std::size_t kMinJobs = 1;
inline constexpr std::size_t kMaxJobs = 8;
inline constexpr std::chrono::seconds kWaitLimit{600};
inline constexpr std::chrono::milliseconds kPollInterval{400};

std::unique_ptr<Tool> factory();

namespace jobs {
// `agents` as an array, or as a string holding one; none unless it has 1 to 8 elements.
std::optional<std::vector<nlohmann::json>> parse_jobs(const nlohmann::json& args);
}  // namespace jobs
namespace spawn_one {
// The argument vector after the program: agent spawn --label … --prompt … [--provider …]
// [--model …].
std::vector<std::string> spawn_args(const std::string& label, const std::string& prompt,
                                    const std::filesystem::path& workdir);
// The new agent's id, or none when it could not be started.
std::optional<std::string> spawn_one(const std::string& label, const std::string& prompt,
                                     const std::filesystem::path& workdir);
}  // namespace spawn_one
namespace wait {
// Until no agent is "running" or the limit passes; an unreadable meta keeps it waiting.
void wait_done(const std::vector<std::string>& ids, std::chrono::milliseconds limit,
               std::chrono::milliseconds poll = kPollInterval);
}  // namespace wait
namespace result {
// The newest assistant text that is not blank, trimmed; "(no session)" or "(empty)".
std::string session_result(const std::string& id);
}  // namespace result
namespace run {
ToolOutput run(const nlohmann::json& args, const std::filesystem::path& workdir);
}

}  // namespace vesk::tool::spawn_subagents
