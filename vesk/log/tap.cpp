/*
 * Turns engine events into lines of a session's event log: the session opens one shared sink, and
 * each event passed in becomes at most one log event appended to it.
 */
#include "vesk/log/tap.h"

namespace vesk::log::tap {

std::shared_ptr<EventSink> open_for_session(std::string_view session_id) {
  auto sink = EventSink::open(session_id);
  // The reason for a failed open is dropped; callers get a null pointer, which append accepts.
  return sink ? std::move(*sink) : nullptr;
}

void append(const std::shared_ptr<EventSink>& sink, const engine::EmbedEvent& event) {
  if (!sink) return;
  using E = engine::EmbedEvent;
  // Stays empty for an alternative without a branch below, and then nothing is written.
  std::optional<LogEvent> line;
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, E::Text>) {
          line = LogEvent{LogEvent::Text{e.text}};
        } else if constexpr (std::is_same_v<T, E::Thinking>) {
          line = LogEvent{LogEvent::Thinking{e.text}};
        } else if constexpr (std::is_same_v<T, E::ToolCall>) {
          line = LogEvent{LogEvent::ToolCall{e.name, e.input}};
        } else if constexpr (std::is_same_v<T, E::Usage>) {
          line = LogEvent{LogEvent::Usage{e.input_tokens, e.output_tokens, e.reasoning_tokens}};
        } else if constexpr (std::is_same_v<T, E::Error>) {
          line = LogEvent{LogEvent::Error{e.message}};
        } else if constexpr (std::is_same_v<T, E::Done>) {
          line = LogEvent{LogEvent::Done{}};
        }
      },
      event.value);
  // The result is discarded so that a failed write costs just this line.
  if (line) (void)sink->append(*line);
}

}  // namespace vesk::log::tap
