// The Multitask tool: phases of sub-agents, each phase run side by side and awaited before the
// next, or every task started in the background at once.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "vesk/subagent/spawn.h"
#include "vesk/tool/tool.h"

namespace vesk::tool::multitask {

using Job = subagent::spawn_many::MultiSpawn;
using Phase = std::vector<Job>;

namespace job {
Job to_job(const nlohmann::json& task, const std::string& provider, const std::string& model);
}
namespace args {
// Array elements of `phases` only; every element of a phase becomes a job.
std::vector<Phase> parse_phases(const nlohmann::json& args, const std::string& provider,
                                const std::string& model);
}  // namespace args
namespace schema {
nlohmann::json input_schema();
}
namespace run::max_forks {
// VESK_MULTITASK_MAX_FORKS when it is a positive unsigned decimal ("+" allowed), else 8.
std::uint64_t max_forks();
}  // namespace run::max_forks

// The texts the two bodies return, over jobs already run or started.
std::string phase_block(std::size_t number, const std::vector<subagent::spawn_many::JobResult>& r,
                        std::size_t dropped, std::uint64_t cap);
std::string background_block(const std::vector<Result<std::string>>& started, std::size_t dropped,
                             std::uint64_t cap);

inline constexpr const char* kNoPhases =
    "multitask: 'phases' must be a non-empty array of task arrays";

std::unique_ptr<Tool> factory();

}  // namespace vesk::tool::multitask
