/*
 * Consumes the event stream of one agent run on a task of its own. Each received event is logged
 * if there is a sink, then folded into the accumulated text and token counts, while text and tool
 * calls also produce status updates for the UI. The loop ends at a Done event or when the receiver
 * yields nothing more, and the task's result is the collected output.
 */
#include "vesk/agent/drain.h"

#include <fmt/format.h>

#include "vesk/util/utf8.h"

namespace vesk::agent::drain {

void log_embed_event(log::EventSink& sink, const engine::EmbedEvent& event) {
  using E = engine::EmbedEvent;
  using L = log::LogEvent;
  std::optional<L> line;
  if (const auto* t = event.get_if<E::Text>()) {
    line = L{L::Text{t->text}};
  } else if (const auto* th = event.get_if<E::Thinking>()) {
    line = L{L::Thinking{th->text}};
  } else if (const auto* c = event.get_if<E::ToolCall>()) {
    line = L{L::ToolCall{c->name, c->input}};
  } else if (const auto* u = event.get_if<E::Usage>()) {
    line = L{L::Usage{u->input_tokens, u->output_tokens, u->reasoning_tokens}};
  } else if (const auto* e = event.get_if<E::Error>()) {
    line = L{L::Error{e->message}};
  } else if (event.get_if<E::Done>()) {
    line = L{L::Done{}};
  }
  // An event of another kind leaves line empty and writes nothing. The append result is dropped so
  // that a logging failure cannot stop the drain.
  if (line) (void)sink.append(*line);
}

std::string status_snippet(std::string_view text) {
  std::string joined;
  std::size_t i = 0;
  bool gap = false;
  while (i < text.size()) {
    const std::size_t start = i;
    const char32_t c = util::next_code_point(text, i);
    if (util::is_white_space(c)) {
      // A run of white space only sets a flag, and the space is written when the next visible
      // character arrives. Leading and trailing space therefore vanish: "  a \n b " becomes "a b".
      gap = !joined.empty();
      continue;
    }
    if (gap) joined += ' ';
    gap = false;
    joined.append(text.substr(start, i - start));
  }
  return cut_chars(joined, 80);
}

DrainOutput run_drain(const std::shared_ptr<log::EventSink>& sink, const UiSender& tx,
                      const AgentRecord& rec, rt::Receiver<engine::EmbedEvent>& rx) {
  using E = engine::EmbedEvent;
  DrainOutput out;
  auto last_report = std::chrono::steady_clock::now();
  while (auto event = rx.recv()) {
    if (sink) log_embed_event(*sink, *event);
    if (const auto* t = event->get_if<E::Text>()) {
      out.text += t->text;
      const auto now = std::chrono::steady_clock::now();
      // Text can arrive in many small pieces, so its status is limited to one per interval, the
      // first no sooner than one interval after the start. Tool calls report at once and leave
      // this timer alone.
      if (now - last_report >= kStatusInterval) {
        emit::emit_status(tx, rec, status_snippet(out.text), AgentPhase::Running);
        last_report = now;
      }
    } else if (const auto* c = event->get_if<E::ToolCall>()) {
      emit::emit_status(tx, rec, fmt::format("Tool: {}", c->name), AgentPhase::Running);
    } else if (const auto* u = event->get_if<E::Usage>()) {
      // Assigned, not added: the last usage event decides the counts.
      out.input_tokens = u->input_tokens;
      out.output_tokens = u->output_tokens;
    } else if (event->get_if<E::Done>()) {
      break;
    }
  }
  return out;
}

rt::TaskHandle<DrainOutput> spawn_drain(std::shared_ptr<log::EventSink> sink, UiSender tx,
                                        std::string id, std::string label,
                                        rt::Receiver<engine::EmbedEvent> rx) {
  AgentRecord rec;
  rec.id = std::move(id);
  rec.label = std::move(label);
  // The closure owns all it uses, so the task does not depend on the caller's frame. Captures are
  // const inside this lambda, and the shared_ptr still gives run_drain the mutable receiver it
  // needs.
  return rt::spawn([sink = std::move(sink), tx = std::move(tx), rec = std::move(rec),
                    rx = std::make_shared<rt::Receiver<engine::EmbedEvent>>(std::move(rx))] {
    return run_drain(sink, tx, rec, *rx);
  });
}

}  // namespace vesk::agent::drain
