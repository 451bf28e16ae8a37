// Permission modes, agent modes, the allow and deny rules of a session and the decision that
// weighs them for one tool call.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/util/error.h"

namespace vesk::permissions {

// The standing policy for calls that no rule covers.
enum class PermissionMode { Ask, AcceptEdits, Auto, Bypass };

std::optional<PermissionMode> permission_mode_from_str(std::string_view text);
std::string_view to_string(PermissionMode mode);

// The engine's working style; plan and review are read-only.
enum class AgentMode { Ask, Build, Plan, Debug, Review, FastLocal, Yolo };

std::optional<AgentMode> agent_mode_from_str(std::string_view text);
// "ASK" ... "YOLO".
std::string_view label(AgentMode mode);
AgentMode cycle(AgentMode mode);
AgentMode from_permission_mode(PermissionMode mode);
PermissionMode permission_mode_of(AgentMode mode);

bool is_write_tool(std::string_view tool_name);

// The user's answer to a permission question.
enum class PromptChoice { Yes, Always, No };

struct PermissionRules {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  PermissionMode mode = PermissionMode::AcceptEdits;

  // Appends unless an identical rule is already there.
  void add_allow(std::string rule);
  void add_deny(std::string rule);
  // Writes `.vesk/permissions.toml` under the home directory; the error "no home dir" when that
  // is unknown. Returns the file written.
  Result<std::filesystem::path> save_global() const;
  // The TOML text written: "mode", "allow", "deny", one array element per line.
  std::string to_toml() const;
  bool operator==(const PermissionRules&) const = default;
};

enum class CheckOutcome { Allow, Deny, Ask };

// Agent-mode gate, deny rules, allow rules, then the permission mode, in that order.
CheckOutcome check(const PermissionRules& rules, AgentMode agent_mode, std::string_view tool_name,
                   const nlohmann::json& input, const std::optional<std::filesystem::path>& cwd);

bool matches_pattern(std::string_view rule, std::string_view tool_name,
                     std::string_view formatted_call);
// "{Capitalized name}({identifying field})", e.g. Bash(git status).
std::string format_call(std::string_view tool_name, const nlohmann::json& input);
// The first character upper-cased by its full Unicode mapping; the rest unchanged.
std::string capitalize(std::string_view text);
bool is_destructive(std::string_view tool_name, const nlohmann::json& input,
                    const std::optional<std::filesystem::path>& cwd);
bool write_outside(std::string_view path, const std::optional<std::filesystem::path>& cwd);

}  // namespace vesk::permissions
