// The rules between rounds: nudges for repeated results and failures, the continuation rule,
// the null-round rule, and the truth guard's notices and limits.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/engine/types.h"
#include "vesk/session/session.h"

namespace vesk::engine {

inline constexpr std::string_view kFailureNudge =
    "The previous tool call returned an error. Review the error output above, correct the "
    "command syntax (e.g., flag order, quoting, platform differences), and use a different "
    "approach. Do NOT repeat the exact same failing command.";
inline constexpr std::string_view kSameResultNudge =
    "The current approach keeps returning the same result. Try a completely different tool or "
    "command to make progress.";
inline constexpr std::string_view kStuckLoopMessage =
    "Ending the turn: the same tool result came back repeatedly and the approach did not change "
    "after being nudged. Re-think the problem from scratch and use a fundamentally different "
    "method — do not repeat the command that keeps returning the same output.";
inline constexpr std::string_view kContinuationNudge =
    "Continue. If you have more work to do, call a tool. If you have reached a final answer, "
    "state it clearly.";
// The output a tool call gets when the turn stopped before it ran.
inline constexpr std::string_view kInterruptedResult = "interrupted";
// The result of a call the user refused at its permission question, and of the calls of the
// same round after it, which never started: the turn ends there and waits for the user.
inline constexpr std::string_view kDeclinedResult = "tool call declined by user";
inline constexpr std::string_view kNotRunResult =
    "not run: the user declined an earlier tool call of this round";

namespace same_result {
// True when the same result keeps coming back after the nudge.
bool check_and_nudge(const std::string& joined, TurnState& state, session::Session& session);
}  // namespace same_result

namespace failure_nudge {
void maybe_inject(std::uint64_t failed_tool_rounds, session::Session& session);
}  // namespace failure_nudge

namespace continuation {
std::string block_text(const provider::ApiMessage& message);
bool context_exceeded_seen(const session::Session& session);
std::uint64_t continuation_nudge_count(const session::Session& session);
bool should_continue(std::uint64_t round, std::uint64_t max_rounds, bool tools_on,
                     std::string_view text, const session::Session& session);
void inject(session::Session& session);
}  // namespace continuation

namespace null_round {
// True when the round counts; false (and one more empty round) when it is to be asked again.
bool check(std::string_view text, bool no_tool_calls, bool interrupted, TurnState& state);
}  // namespace null_round

namespace truth_guard {
struct Rule {
  std::vector<std::string> terms;
};
struct Config {
  std::string message;
  std::string repeated_failure_message;
  std::uint64_t max_consecutive_tool_failures = 0;
  std::vector<Rule> rules;
};
namespace config {
// The embedded policy; the built-in fallback when it cannot be read.
Config load();
std::optional<Config> parse(std::string_view toml_text);
Config fallback();
}  // namespace config
namespace match_rule {
bool needs_tool(const Config& config, std::string_view request);
}  // namespace match_rule
bool requires_tool(const session::Session& session);
bool needs_tool(std::string_view request);
std::string last_user_text(const session::Session& session);
std::string no_tool_message();
std::string repeated_failure_message();
std::uint64_t max_consecutive_tool_failures();
void emit_warning(std::string_view text);
namespace autonomous {
void enable();
bool is_on();
}  // namespace autonomous
}  // namespace truth_guard

namespace output_limit {
inline constexpr std::size_t kMaxBytes = 8192;
// The first 8192 bytes (cut at a character boundary) and a note of the full length.
std::string truncate_output(std::string content);
}  // namespace output_limit

namespace finish {
// The turn duration of the line-mode footer: "59s", "2m", "1m 15s".
std::string duration_text(std::chrono::seconds elapsed);
}  // namespace finish

namespace helpers {
// The recorded input-token count, else a quarter of the conversation's byte length.
std::uint64_t context_pressure(const session::Session& session);
// The first text block of the newest user message that has one.
std::string last_user_text(const session::Session& session);
// (id, "unknown tool '{name}'", error).
session::ToolResultRecord unknown_tool_result(const session::ToolCallRecord& call);
}  // namespace helpers

namespace emit {
std::string strip_internal_markers(std::string_view text);
std::string raw_safe(std::string_view text);
}  // namespace emit

// Trims ASCII white space at both ends.
std::string_view trim(std::string_view s);

}  // namespace vesk::engine
