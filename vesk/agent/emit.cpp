/*
 * Turns the course of an agent run into events for the interactive session and folds the end of a
 * turn into an outcome. Both emit functions build their event from the record and hand it to one
 * helper. The fold uses them itself for a time-out, which it returns as an error; for the other
 * two ends it sends nothing and leaves the reporting to its caller. Summaries pass through the
 * character-based cut.
 */
#include "vesk/agent/emit.h"

#include <fmt/format.h>

#include "vesk/util/utf8.h"

namespace vesk::agent {

namespace emit {
namespace {
void send(const UiSender& tx, repl::EngineEvent event) {
  if (!tx) return;
  repl::EngineEventSender sender = *tx;
  (void)sender.try_send(std::move(event));
}
}  // namespace

void emit_status(const UiSender& tx, const AgentRecord& rec, std::string_view text,
                 AgentPhase phase) {
  // The session's enumeration carries the same four values in the same order.
  send(tx, repl::EngineEvent::AgentStatus{static_cast<repl::SubagentState>(phase), rec.id,
                                          rec.label, std::string(text)});
}

void emit_result(const UiSender& tx, const AgentRecord& rec, std::string_view text, bool is_error) {
  send(tx, repl::EngineEvent::AgentResult{is_error, rec.id, rec.label, std::string(text)});
}
}  // namespace emit

std::string cut_chars(std::string_view text, std::size_t max_chars) {
  if (max_chars == 0) return {};
  std::size_t count = 0;
  std::size_t keep_end = 0;  // byte end of the first max_chars - 1 characters
  std::size_t i = 0;
  while (i < text.size()) {
    // Marks where the "…" would go. With a limit of 80, the byte end of the 79th character is
    // noted before the 80th is stepped over, but the cut waits for an 81st, so a text of exactly
    // 80 comes back whole.
    if (count == max_chars - 1) keep_end = i;
    util::next_code_point(text, i);
    if (++count > max_chars) return std::string(text.substr(0, keep_end)) + "\u2026";
  }
  return std::string(text);
}

std::string AgentArtifact::cap_summary(std::string_view text) {
  return cut_chars(text, kSummaryChars);
}

namespace spawn {

Result<AgentOutcome> fold_outcome(const TurnResult& turn, const std::string& text,
                                  const std::shared_ptr<log::EventSink>& sink, const UiSender& tx,
                                  AgentRecord& rec, std::uint64_t timeout_secs) {
  auto log_error = [&](std::string_view message) {
    if (sink) (void)sink->append(log::LogEvent{log::LogEvent::Error{message}});
  };
  // Two layers: the outer one is empty when the time limit passed first, the inner one carries the
  // engine's own error.
  if (!turn) {
    const std::string message = fmt::format("Agent timed out after {}s", timeout_secs);
    rec.phase = AgentPhase::Failed;
    emit::emit_status(tx, rec, message, AgentPhase::Failed);
    emit::emit_result(tx, rec, message, true);
    log_error(message);
    return std::unexpected(Error::cli(message));
  }
  AgentOutcome out;
  if (*turn) {
    // Trimming comes before the cap, so outer white space uses up none of the 2000 characters.
    const std::string_view trimmed = util::trim_white_space(text);
    out.summary = trimmed.empty() ? std::string("(agent completed with no text output)")
                                  : AgentArtifact::cap_summary(trimmed);
    out.phase = AgentPhase::Complete;
    out.success = true;
    return out;
  }
  const std::string message = turn->error().display();
  log_error(message);
  // Partial text stays untrimmed here, and an empty one stays empty.
  out.summary = AgentArtifact::cap_summary(text);
  out.error = message;
  out.phase = AgentPhase::Failed;
  out.success = false;
  return out;
}

}  // namespace spawn
}  // namespace vesk::agent
