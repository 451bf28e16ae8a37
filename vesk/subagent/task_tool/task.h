// The Task tool: one piece of work handed to a sub-agent, awaited or started in the background.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "vesk/subagent/task.h"
#include "vesk/tool/tool.h"
#include "vesk/util/error.h"

namespace vesk::tool::task {

namespace prompt {
struct TaskInput {
  std::string description;
  std::string prompt;
  std::optional<std::string> subagent_type;  // only a JSON string
  bool readonly = false;                     // only JSON true
  bool run_in_background = false;            // only JSON true
};
Result<TaskInput> parse_input(const nlohmann::json& args);
subagent::task::SubagentTask to_subagent_task(const TaskInput& in);
}  // namespace prompt

inline constexpr std::uint64_t kSubagentTimeoutSecs = 600;

std::unique_ptr<Tool> factory();

}  // namespace vesk::tool::task
