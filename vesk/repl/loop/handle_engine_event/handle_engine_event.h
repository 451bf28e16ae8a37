// Applying engine events to the application state: the dispatcher, the thinking filter, reply
// suggestions, the turn metrics line and one handler per kind. None fails or blocks.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk/repl/state/app_state.h"

namespace vesk::repl {

// Applies one event; every kind ends with `dirty` set.
void handle_engine_event(EngineEvent event, AppState& state);

namespace think_filter {
// The visible part of `chunk`; `buffer` holds a think block's text while `in_think`.
std::string filter_think(std::string& buffer, bool& in_think, std::string_view chunk);
}  // namespace think_filter

namespace suggestions_parse {
// (the answer without its first suggestions block and trailing white space, up to 4 items of at
// most 24 characters); the text unchanged and no items when there is no block.
std::pair<std::string, std::vector<std::string>> extract_suggestions(std::string_view text);
// At most 24 characters.
std::string truncate_label(std::string_view text);
}  // namespace suggestions_parse
using suggestions_parse::extract_suggestions;

namespace turn_metrics {
// Whole milliseconds.
Millis millis_between(Instant from, Instant to);
// "999ms", "1.00s".
std::string dur(Millis ms);
void latency_segments(std::vector<std::string>& parts, std::optional<Instant> start,
                      std::optional<Instant> first_output, std::optional<Instant> first_text);
Millis decode_window(const AppState& state, std::optional<Instant> start,
                     std::optional<Instant> first_output, Millis elapsed);
// "✻ Completed in …" with the parts in their fixed order; none without a start.
std::optional<std::string> line_for(const AppState& state, std::optional<Instant> start,
                                    std::optional<Instant> first_output,
                                    std::optional<Instant> first_text);
// The clock the handlers read; tests install their own.
using Clock = Instant (*)();
void set_clock(Clock clock);
Instant now();
}  // namespace turn_metrics

namespace delta {
void handle(AppState& state, std::string_view chunk);
}
namespace complete {
void handle(AppState& state);
// Called after every completed response (the tips' counter); empty until installed.
using TurnCompleteHook = void (*)(AppState&);
void set_turn_complete_hook(TurnCompleteHook hook);
}  // namespace complete
namespace error {
void handle(AppState& state, std::string message);
}
namespace usage {
void handle(AppState& state, const EngineEvent::UsageReport& report);
}
namespace tool_result {
void handle(AppState& state, EngineEvent::ToolFinished event);
}
// Inline in the dispatcher; apart for the key map's tests.
namespace permission {
void handle(AppState& state, EngineEvent::PermissionRequest event);
}
namespace needs_input {
void handle(AppState& state, EngineEvent::NeedsInput event);
}
namespace teaching {
void handle(AppState& state, std::string note);
}
namespace agent_status {
void handle(AppState& state, EngineEvent::AgentStatus event);
}
namespace agent_result {
void handle(AppState& state, EngineEvent::AgentResult event);
}
namespace detection_progress {
void handle(AppState& state, const EngineEvent::DetectionProgress& event);
}
namespace detection_complete {
void handle(AppState& state, const EngineEvent::DetectionComplete& event);
}

}  // namespace vesk::repl
