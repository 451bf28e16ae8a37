// The two helpers that turn a refused permission into a tool result.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "vesk/permissions/permissions.h"
#include "vesk/tool/tool.h"

namespace vesk::tool::dispatch {

// "tool denied: {reason}" or "tool requires permission: {message}"; callers test for Allow
// first, and an Allow given anyway is answered as an error too rather than as a silent pass.
ToolOutput deny_output(const PermissionDecision& decision);

// The mode's permission rules applied once more just before the tool runs: nothing when the
// call may proceed (always so without rules), else the error result.
namespace gate {
std::optional<ToolOutput> check(const permissions::PermissionRules* rules,
                                permissions::AgentMode mode, std::string_view tool_name,
                                const nlohmann::json& input, const std::filesystem::path& cwd);
}  // namespace gate

}  // namespace vesk::tool::dispatch
