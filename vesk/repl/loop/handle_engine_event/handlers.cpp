// The engine-event dispatcher and the handler of each kind.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>

#include "vesk/model_catalog/catalog.h"
#include "vesk/repl/loop/handle_engine_event/handle_engine_event.h"

namespace vesk::repl {

using turn_metrics::now;

namespace delta {
// Passes a chunk through the thinking filter and adds only what is visible to the history. The
// output marks are set before the filter runs, so a chunk such as "<think>hidden" starts
// first_output_at but leaves first_text_at unset.
void handle(AppState& state, std::string_view chunk) {
  state.streaming = true;
  if (!state.first_output_at) state.first_output_at = now();
  // Unlike first_output_at, which lasts the whole turn, this mark is taken away by each
  // completion, so the next response opens a segment of its own.
  if (!state.segment_started) state.segment_started = now();
  const std::string visible = think_filter::filter_think(state.think_buffer, state.in_think, chunk);
  // A chunk wholly inside a think block must not reach the history, or it would start an empty
  // answer there.
  if (!visible.empty()) {
    if (!state.first_text_at) state.first_text_at = now();
    state.history.add_model_delta(visible);
  }
  state.dirty = true;
}
}  // namespace delta

namespace complete {
namespace {
// Atomic, so that installing the hook on one thread while another completes a response is no data
// race. Null means no hook.
std::atomic<TurnCompleteHook> g_hook{nullptr};
}

void set_turn_complete_hook(TurnCompleteHook hook) { g_hook.store(hook); }

// Closes one response, not the turn: the turn's start and first-output marks stay for the metrics
// line. The segment is timed first, then the answer is finished, and only then read back for
// suggestions.
void handle(AppState& state) {
  state.streaming = false;
  // Taking the mark and clearing it in one step means a second completion finds no segment and
  // adds no time.
  const auto started = std::exchange(state.segment_started, std::nullopt);
  // Only segments with a usage report count towards the decode time, since the token totals grow
  // from those reports alone. A segment opened 30 ms ago with usage adds 30.
  if (started && state.usage_in_segment)
    state.decode_ms += turn_metrics::millis_between(*started, now());
  state.usage_in_segment = false;
  state.thinking_bytes = 0;
  // A think block still open at the end of a response would otherwise swallow the beginning of the
  // next one.
  state.think_buffer.clear();
  state.in_think = false;
  state.history.finish_last_model_response();
  if (auto text = state.history.last_model_response_plain()) {
    auto [cleaned, items] = extract_suggestions(*text);
    // Without items the answer keeps its text and the suggestions of an earlier answer stay in
    // place.
    if (!items.empty()) {
      state.history.replace_last_model_response(cleaned);
      state.suggestions = std::move(items);
    }
  }
  // Loaded once, so the pointer tested is the pointer called. The hook runs last and sees the
  // finished answer and the new suggestions.
  if (auto hook = g_hook.load()) hook(state);
  state.dirty = true;
}
}  // namespace complete

namespace error {
// Ends the turn with up to two rows, metrics first and error second. With no turn start, as on a
// second error in a row, only the error row is added.
void handle(AppState& state, std::string message) {
  state.streaming = false;
  if (auto line = turn_metrics::line_for(state, state.turn_started, state.first_output_at,
                                         state.first_text_at))
    state.history.add_system_info(std::move(*line));
  // Reset only after the line above was built, as it is computed from these marks.
  state.turn_started.reset();
  state.first_output_at.reset();
  state.first_text_at.reset();
  state.thinking_bytes = 0;
  state.history.add_error(std::move(message));
  state.dirty = true;
}
}  // namespace error

namespace usage {
// The last record is replaced by each report while the totals add up: outputs of 2 and then 3
// leave 3 in last_usage and 5 in the total.
void handle(AppState& state, const EngineEvent::UsageReport& r) {
  // The window is looked up for the model selected when the report arrives; a model the catalogue
  // does not know gives 0.
  const std::uint64_t context = model_catalog::ctx_window_for(state.model);
  state.last_usage =
      engine::UsageRecord{r.input, r.output, context, r.cache_read, r.cache_write, r.reasoning};
  // Holds for the current response and is cleared on completion, whereas usage_seen stays set.
  state.usage_in_segment = true;
  state.usage_seen = true;
  state.output_tokens_total += r.output;
  state.reasoning_tokens_total += r.reasoning;
  state.dirty = true;
}
}  // namespace usage

namespace tool_result {
void handle(AppState& state, EngineEvent::ToolFinished e) {
  state.history.add_tool_result(std::move(e.name), std::move(e.detail), std::move(e.output),
                                e.is_error, std::move(e.command));
  state.dirty = true;
}
}  // namespace tool_result

namespace permission {
void handle(AppState& state, EngineEvent::PermissionRequest e) {
  // Dropping the open dialog drops its sender unanswered: the earlier asker sees a closed reply.
  state.permission_dialog.reset();
  PermissionDialogState d;
  d.summary = std::move(e.summary);
  d.reply = std::move(e.reply);
  // Read through the replaceable clock, so a test can compare the exact instant.
  d.opened_at = now();
  state.permission_dialog = std::move(d);
  state.dirty = true;
}
}  // namespace permission

namespace needs_input {
void handle(AppState& state, EngineEvent::NeedsInput e) {
  // Drops the earlier question with its reply sender, so whoever asked it sees a closed channel
  // instead of waiting on.
  state.needs_input.reset();
  state.needs_input = NeedsInputState{std::move(e.question), std::move(e.reply)};
  state.dirty = true;
}
}  // namespace needs_input

namespace teaching {
void handle(AppState& state, std::string note) {
  state.history.add_system_info("teacher · " + note);
  state.dirty = true;
}
}  // namespace teaching

namespace agent_status {
// Keeps one entry per live agent, matched by id: an ending state removes it, a known id is updated
// in place, an unknown one is appended.
void handle(AppState& state, EngineEvent::AgentStatus e) {
  auto& list = state.agent_statuses;
  if (e.state == SubagentState::Completed || e.state == SubagentState::Failed) {
    // An id that is not in the list removes nothing, so an agent that ends without ever being
    // listed leaves no entry.
    std::erase_if(list, [&](const AgentStatusEntry& a) { return a.id == e.id; });
  } else if (auto it = std::find_if(list.begin(), list.end(),
                                    [&](const AgentStatusEntry& a) { return a.id == e.id; });
             it != list.end()) {
    // The start instant and the position are left alone, so the entry still dates from the agent's
    // first status.
    it->text = std::move(e.text);
    it->state = e.state;
    it->label = std::move(e.label);
  } else {
    list.push_back(
        AgentStatusEntry{std::move(e.id), std::move(e.label), std::move(e.text), now(), e.state});
  }
  state.dirty = true;
}
}  // namespace agent_status

namespace agent_result {
void handle(AppState& state, EngineEvent::AgentResult e) {
  // Only the part after the last dash goes into the block: "agent-5-7" gives "7", and an id
  // without a dash is used whole.
  const auto dash = e.id.rfind('-');
  const std::string tail = dash == std::string::npos ? e.id : e.id.substr(dash + 1);
  // Has to be formatted before e.text is moved into the detail below.
  std::string output =
      fmt::format("<subagent_result id=\"{}\" status=\"{}\">\n{}\n</subagent_result>", tail,
                  e.is_error ? "error" : "success", e.text);
  state.history.add_tool_result("subagent:" + e.label, std::move(e.text), std::move(output),
                                e.is_error);
  state.dirty = true;
}
}  // namespace agent_result

namespace detection_progress {
// Progress is kept only in an open picker; without one the event changes nothing but the dirty
// flag.
void handle(AppState& state, const EngineEvent::DetectionProgress& e) {
  if (auto& p = state.model_picker) {
    p->detecting = true;
    p->detect_done = e.done;
    p->detect_total = e.total;
    // The one field that is counted up here; done and total are taken from the event.
    if (e.ok) ++p->detect_ok;
    p->hint =
        fmt::format("Testing {}/{}: {} {}", e.done, e.total, e.label, e.ok ? "passed" : "failed");
    // Comes after the counters and the hint, so the refresh sees the new values.
    refresh_items(*p);
  }
  state.dirty = true;
}
}  // namespace detection_progress

namespace detection_complete {
void handle(AppState& state, const EngineEvent::DetectionComplete& e) {
  // Cleared whether or not a picker is open.
  state.detecting = false;
  if (auto& p = state.model_picker) {
    p->detecting = false;
    p->detect_done = e.total;
    p->detect_total = e.total;
    // Overwrites the running count, so a picker opened halfway through, which missed earlier
    // passes, still ends on the right number.
    p->detect_ok = e.working;
    p->hint = fmt::format("Detection complete: {}/{} models working", e.working, e.total);
    refresh_items(*p);
  }
  state.dirty = true;
}
}  // namespace detection_complete

// Takes the event by value so that each branch can move strings and reply senders out of it. The
// last else stands for AgentResult: a new event kind needs a branch of its own ahead of it.
void handle_engine_event(EngineEvent event, AppState& state) {
  std::visit(
      [&](auto&& e) {
        using T = std::decay_t<decltype(e)>;
        using E = EngineEvent;
        if constexpr (std::is_same_v<T, E::TextDelta>) {
          delta::handle(state, e.text);
        } else if constexpr (std::is_same_v<T, E::ThinkingDelta>) {
          // The same marks as for text, except first_text_at. They are set even for a report of 0
          // bytes, so the wait for the first output ends there.
          state.streaming = true;
          if (!state.first_output_at) state.first_output_at = now();
          if (!state.segment_started) state.segment_started = now();
          state.thinking_bytes += e.bytes;
        } else if constexpr (std::is_same_v<T, E::Teaching>) {
          teaching::handle(state, std::move(e.note));
        } else if constexpr (std::is_same_v<T, E::Complete>) {
          complete::handle(state);
        } else if constexpr (std::is_same_v<T, E::StreamError>) {
          error::handle(state, std::move(e.message));
        } else if constexpr (std::is_same_v<T, E::DetectionProgress>) {
          detection_progress::handle(state, e);
        } else if constexpr (std::is_same_v<T, E::DetectionComplete>) {
          detection_complete::handle(state, e);
        } else if constexpr (std::is_same_v<T, E::UsageReport>) {
          usage::handle(state, e);
        } else if constexpr (std::is_same_v<T, E::PermissionRequest>) {
          permission::handle(state, std::move(e));
        } else if constexpr (std::is_same_v<T, E::ToolFinished>) {
          tool_result::handle(state, std::move(e));
        } else if constexpr (std::is_same_v<T, E::NeedsInput>) {
          needs_input::handle(state, std::move(e));
        } else if constexpr (std::is_same_v<T, E::AgentStatus>) {
          agent_status::handle(state, std::move(e));
        } else {
          agent_result::handle(state, std::move(e));
        }
      },
      std::move(event.value));
  // Covers ThinkingDelta, whose branch is inline and does not set the flag itself.
  state.dirty = true;
}

}  // namespace vesk::repl
