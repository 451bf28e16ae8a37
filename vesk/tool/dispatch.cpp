// Refusal results of a tool call.
#include "vesk/tool/dispatch.h"

#include <fmt/format.h>

namespace vesk::tool::dispatch {

ToolOutput deny_output(const PermissionDecision& decision) {
  // get_if gives null when the variant holds another alternative, so each kind is tried in turn
  // without an exception.
  if (const auto* d = std::get_if<PermissionDecision::Deny>(&decision.value)) {
    return ToolOutput::err(fmt::format("tool denied: {}", d->reason));
  }
  if (const auto* a = std::get_if<PermissionDecision::Ask>(&decision.value)) {
    return ToolOutput::err(fmt::format("tool requires permission: {}", a->message));
  }
  return ToolOutput::err("tool denied: ");
}

namespace gate {
// Leaves the decision to permissions::check and only maps its outcome: Allow gives nothing, Deny
// and Ask give an error that names the tool. Ask opens no prompt here; the call is refused with a
// text that says approval is needed.
std::optional<ToolOutput> check(const permissions::PermissionRules* rules,
                                permissions::AgentMode mode, std::string_view tool_name,
                                const nlohmann::json& input, const std::filesystem::path& cwd) {
  // A null pointer means no rules apply, and it must be tested before the dereference below.
  if (!rules) return std::nullopt;
  switch (permissions::check(*rules, mode, tool_name, input, cwd)) {
    case permissions::CheckOutcome::Allow:
      return std::nullopt;
    case permissions::CheckOutcome::Deny:
      return ToolOutput::err(
          fmt::format("permission denied: {} not allowed under current mode", tool_name));
    case permissions::CheckOutcome::Ask:
      return ToolOutput::err(fmt::format("permission required: {} needs approval", tool_name));
  }
  return std::nullopt;
}

}  // namespace gate

}  // namespace vesk::tool::dispatch
