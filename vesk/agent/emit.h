// Reporting an agent run to the interactive session, folding the end of its turn into an
// outcome, and capping the answer handed back.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vesk/agent/record.h"
#include "vesk/engine/engine.h"
#include "vesk/log/event_sink.h"
#include "vesk/turn_events/engine_event.h"
#include "vesk/util/error.h"

namespace vesk::agent {

using UiSender = std::optional<repl::EngineEventSender>;

namespace emit {
// Nothing without a sender; a closed channel drops the event.
void emit_status(const UiSender& tx, const AgentRecord& rec, std::string_view text,
                 AgentPhase phase);
void emit_result(const UiSender& tx, const AgentRecord& rec, std::string_view text, bool is_error);
}  // namespace emit

struct AgentArtifact {
  static constexpr std::size_t kSummaryChars = 2000;
  // At most 2000 characters (not bytes); a longer text keeps 1999 and ends in "…".
  static std::string cap_summary(std::string_view text);
};

// `text` cut to at most `max_chars` characters, the last of them "…" when it was cut.
std::string cut_chars(std::string_view text, std::size_t max_chars);

namespace spawn {
// What the turn gave: success, its error, or its limit passing first.
using TurnResult = std::expected<Result<void>, engine::TimeLimitExpired>;

// A time-out reports itself (status, result, log) and comes back as the error "Agent timed out
// after {}s"; the other two cases are outcomes the caller reports.
Result<AgentOutcome> fold_outcome(const TurnResult& turn, const std::string& text,
                                  const std::shared_ptr<log::EventSink>& sink, const UiSender& tx,
                                  AgentRecord& rec, std::uint64_t timeout_secs);
}  // namespace spawn

}  // namespace vesk::agent
