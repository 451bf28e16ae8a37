// Hook commands from ~/.vesk/hooks.toml: the matcher groups of the tool events, the selection
// of commands for one tool, and the runner that feeds a hook its payload and reads its answer.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vesk/util/error.h"

namespace vesk::hooks {

struct HookHandler {
  // Handlers of any other type are kept in their group and skipped at selection.
  bool is_command = false;
  std::string command;
  std::optional<std::uint64_t> timeout;
};

struct MatcherGroup {
  std::optional<std::string> matcher;
  std::vector<HookHandler> hooks;
};

// Every event the file can name. Only the two tool events are fired; the others are read and
// validated (a bad value in any of them rejects the file) and consulted by nothing.
struct HookEvents {
  std::vector<MatcherGroup> pre_tool_use;
  std::vector<MatcherGroup> post_tool_use;
  std::vector<MatcherGroup> pre_turn;
  std::vector<MatcherGroup> post_turn;
  std::vector<MatcherGroup> session_start;
  std::vector<MatcherGroup> session_end;
  std::vector<MatcherGroup> pre_compact;
  std::vector<MatcherGroup> post_compact;
  std::vector<MatcherGroup> user_prompt_submit;
  std::vector<MatcherGroup> permission_request;
  std::vector<MatcherGroup> monitor_tick;
  std::vector<MatcherGroup> scheduled_task;
  std::vector<MatcherGroup> stop;
  std::vector<MatcherGroup> subagent_stop;
  std::vector<MatcherGroup> post_setup_worktree;
};

namespace config {
// ~/.vesk/hooks.toml; none without a home directory.
std::optional<std::filesystem::path> config_path();
// The events of one hooks file, or "read {path}: {error}" / "parse {path}: {error}".
// `ignored`, when given, gets one line for each key or event name the file has that the reader
// does not know (its path, line and column); those keys are passed over.
std::expected<HookEvents, std::string> load_from(const std::filesystem::path& path,
                                                 std::vector<std::string>* ignored = nullptr);
// ~/.vesk/hooks.toml; every failure gives no hooks.
HookEvents load();
bool matcher_matches(const std::optional<std::string>& matcher, std::string_view tool_name);
// (command, time limit in seconds) of every command handler whose group matches, in file order.
std::vector<std::pair<std::string, std::uint64_t>> matching_commands(
    const std::vector<MatcherGroup>& groups, std::string_view tool_name);
}  // namespace config

namespace mod_config {
// Loaded on first use and kept for the life of the process.
const HookEvents& config();
}  // namespace mod_config

struct HookDecision {
  struct Proceed {
    bool operator==(const Proceed&) const = default;
  };
  struct Block {
    std::string reason;
    bool operator==(const Block&) const = default;
  };
  struct ReplaceInput {
    nlohmann::json input;
    bool operator==(const ReplaceInput&) const = default;
  };
  std::variant<Proceed, Block, ReplaceInput> value;
  bool operator==(const HookDecision&) const = default;
};

// What ends a hook early besides its time limit: the turn's stop and the interrupt flag. Either
// kills the hook's whole process group.
struct RunControl {
  std::stop_token stop;
  const std::atomic<bool>* interrupt = nullptr;
};

namespace run {
// Shell-like word splitting without expansion; nothing on an unterminated quote or a trailing
// backslash.
std::optional<std::vector<std::string>> split_words(std::string_view command);
std::expected<HookDecision, std::string> parse_hook_response(std::string_view text);
// Starts the command without a shell, writes the payload to its standard input and waits for
// its answer. The time limit (at least one second) covers the write as well as the run, so a
// hook that never reads its input cannot hold the call; a hook past its limit, or abandoned
// through `control`, is killed with its process group. A hook ended by a signal reads as exit
// code 128 + the signal.
std::expected<HookDecision, std::string> run_command_hook(const std::string& command,
                                                          std::uint64_t timeout_secs,
                                                          const nlohmann::json& payload,
                                                          const RunControl& control = {});
}  // namespace run

struct PreToolOutcome {
  bool blocked = false;
  std::string reason;    // when blocked
  nlohmann::json input;  // when not blocked: the input to run the tool with
};

// The PreToolUse hooks of `groups` matching `tool_name`, one after another.
PreToolOutcome run_pre_tool(const std::vector<MatcherGroup>& groups, std::string_view tool_name,
                            const nlohmann::json& input, std::string_view tool_use_id,
                            const RunControl& control = {});
// The PostToolUse hooks; their failures are warned about on standard error, nothing else.
void run_post_tool(const std::vector<MatcherGroup>& groups, std::string_view tool_name,
                   const nlohmann::json& input, std::string_view content, bool is_error,
                   std::string_view tool_use_id, const RunControl& control = {});

}  // namespace vesk::hooks
