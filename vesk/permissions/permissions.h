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

// The user's answer to a permission question: run this call; run it and allow the tool from
// now on; refuse it.
enum class PromptChoice { AllowOnce, AllowAlways, Deny };

struct PermissionRulesLoad;

struct PermissionRules {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  PermissionMode mode = PermissionMode::AcceptEdits;

  // The project's `.vesk/permissions.toml` when it reads as a whole, else the one under the home
  // directory, else the defaults (no source). The two files are never merged.
  static PermissionRulesLoad load_with_source(const std::filesystem::path& project_dir);
  static PermissionRulesLoad load_with_source_from(const std::filesystem::path& project_dir,
                                                   const std::filesystem::path& global_file);
  // The loaded record with its mode chosen: `cli_mode`, else the mode of a file that was read,
  // else `configured_mode`, else accept-edits. Mode texts that do not parse are ignored.
  static PermissionRules load_effective(const std::filesystem::path& project_dir,
                                        std::string_view configured_mode,
                                        std::optional<std::string_view> cli_mode);
  static PermissionRules apply_effective_mode(PermissionRules rules, bool from_file,
                                              std::string_view configured_mode,
                                              std::optional<std::string_view> cli_mode);

  // Appends unless an identical rule is already there; true when it was appended.
  bool add_allow(std::string rule);
  bool add_deny(std::string rule);
  // Writes `.vesk/permissions.toml` under the home directory; the error "no home dir" when that
  // is unknown. Returns the file written.
  Result<std::filesystem::path> save_global() const;
  // Adds `rules` to the allow list of the global rules file and leaves every other byte of it
  // as it was (comments, other keys, its mode and deny rules). A missing file is created with
  // `mode_if_new`, these rules and no deny rule. A file that cannot be read, or does not read
  // as a rules file, is never replaced: that is an error. Nothing is written when the file
  // already holds every rule; the result is then no path.
  static Result<std::optional<std::filesystem::path>> save_global_additions(
      const std::vector<std::string>& rules, PermissionMode mode_if_new);
  // Writes the record to the rules file in effect for `project_dir`: the project's file when
  // that is where the rules load from, else the one under the home directory.
  Result<std::filesystem::path> save_effective(const std::filesystem::path& project_dir) const;
  // The TOML text written: "mode", "allow", "deny", one array element per line. A rule that is
  // not valid UTF-8 cannot be written (TOML is UTF-8 throughout): an error.
  Result<std::string> to_toml() const;
  bool operator==(const PermissionRules&) const = default;
};

// A loaded record and the file it came from (none: the defaults).
struct PermissionRulesLoad {
  PermissionRules rules;
  std::optional<std::filesystem::path> source;
};

enum class CheckOutcome { Allow, Deny, Ask };

// What a call does with a file: shows its contents to the model, or changes it.
enum class FileAccess { Read, Change };

// Whether a deny rule names `path` for that access: a read meets the `Read(…)` rules, a change
// the `Write(…)` and `Edit(…)` rules alike, whichever tool makes it. Each rule meets every
// spelling of the path (as given; "." and ".." folded; with its links followed; relative to the
// project when it lies inside). A bare tool name names the tool, not its files.
bool deny_rules_name(const PermissionRules& rules, FileAccess access, std::string_view path,
                     const std::optional<std::filesystem::path>& cwd);
// Whether some deny rule could name a file for that access at all.
bool deny_rules_may_name(const PermissionRules& rules, FileAccess access);

// Agent-mode gate, deny rules, allow rules, then the permission mode, in that order. Besides the
// call's own formatted text, the deny rules meet each file the tool names for the call (see
// file_uses.h) for what the call does with it.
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
// A relative (or "~") path is placed the way the file tools place it (joined to `cwd`, ".."
// folded) and the links of its existing part resolved, so climbing out of the tree counts as
// outside; without `cwd` such a path cannot be placed and counts as outside.
bool write_outside(std::string_view path, const std::optional<std::filesystem::path>& cwd);

}  // namespace vesk::permissions
