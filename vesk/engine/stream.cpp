// One model round: the request with retry, and the stream loop that hands each event to its
// handler while a 40 ms tick watches for an interrupt.
#include <fmt/format.h>

#include <cstdio>

#include "vesk/console/interrupt.h"
#include "vesk/engine/detail.h"
#include "vesk/engine/guards.h"
#include "vesk/engine/result_elision.h"
#include "vesk/model_catalog/catalog.h"
#include "vesk/provider/sampling.h"
#include "vesk/util/retry.h"
#include "vesk/util/rt/select.h"

namespace vesk::engine {

namespace detail {

void write_stdout(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

std::string compact(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void write_json_line(const nlohmann::json& j) { write_stdout(compact(j) + "\n"); }

std::string preview(std::string_view content) {
  std::string_view line = content.substr(0, content.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::size_t i = 0, chars = 0;
  while (i < line.size() && chars < 60) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    i += c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    ++chars;
  }
  return std::string(line.substr(0, std::min(i, line.size())));
}

}  // namespace detail

namespace {

constexpr auto kTick = std::chrono::milliseconds(40);

void emit_text_delta(std::string_view text, bool json_mode,
                     streaming_ui::StreamingState& streaming) {
  const std::string cleaned = emit::strip_internal_markers(text);
  if (cleaned.empty()) return;
  if (!streaming.first_text_at) streaming.first_text_at = std::chrono::steady_clock::now();
  if (json_mode) {
    detail::write_json_line({{"type", "text"}, {"content", cleaned}});
  } else {
    // Line breaks of the answer follow the display's: "\r\n" for a raw-mode terminal only.
    const std::string shown = streaming_ui::output_style().crlf ? emit::raw_safe(cleaned) : cleaned;
    if (streaming.text_started) {
      detail::write_stdout(shown);
    } else {
      streaming.clear_spinner();
      streaming.text_started = true;
      detail::write_stdout("  " + shown);
    }
  }
}

void emit_thinking_delta(const std::string& text, bool json_mode,
                         streaming_ui::StreamingState& streaming) {
  streaming.reasoning_bytes += text.size();
  if (json_mode) {
    detail::write_json_line({{"type", "thinking"}, {"content", text}});
  } else {
    streaming.show_thinking_spinner();
  }
}

void emit_interrupt_notice(bool json_mode, streaming_ui::StreamingState& streaming) {
  if (json_mode) {
    detail::write_json_line({{"type", "interrupted"}});
    return;
  }
  streaming.clear_spinner();
  if (!streaming.ui_attached) {
    detail::write_stdout(
        std::string(streaming_ui::line_break()) +
        streaming_ui::styled("\x1b[2m", "  Interrupted · esc to steer the next turn"));
  }
}

}  // namespace

void Engine::text_delta_emit(const std::string& text, bool json_mode,
                             streaming_ui::StreamingState& streaming) {
  const std::string cleaned = emit::strip_internal_markers(text);
  if (embed_tx_) {
    if (!cleaned.empty()) emit_embed({EmbedEvent::Text{cleaned}});
    return;
  }
  if (json_mode) {
    if (!cleaned.empty()) tap_log({EmbedEvent::Text{cleaned}});
    emit_text_delta(text, true, streaming);
    return;
  }
  if (ui_tx_) {
    if (!cleaned.empty()) {
      tap_log({EmbedEvent::Text{cleaned}});
      send_ui({repl::EngineEvent::TextDelta{cleaned}});
    }
    return;
  }
  if (!cleaned.empty()) tap_log({EmbedEvent::Text{cleaned}});
  emit_text_delta(text, false, streaming);
}

bool Engine::route(const provider::Event& event, Turn& t, StreamAccumulator& acc, bool needs_tool) {
  using provider::Event;
  auto& streaming = t.streaming;
  const bool json = t.json_mode;
  if (const auto* d = event.get_if<Event::TextDelta>()) {
    if (!needs_tool) text_delta_emit(d->text, json, streaming);
    acc.push_text(d->text);
    return false;
  }
  if (const auto* d = event.get_if<Event::ThinkingDelta>()) {
    if (embed_tx_) {
      emit_embed({EmbedEvent::Thinking{d->text}});
      return false;
    }
    tap_log({EmbedEvent::Thinking{d->text}});
    emit_thinking_delta(d->text, json, streaming);
    send_ui({repl::EngineEvent::ThinkingDelta{d->text.size()}});
    return false;
  }
  if (const auto* c = event.get_if<Event::ToolCall>()) {
    EmbedEvent call{EmbedEvent::ToolCall{c->name, detail::compact(c->input)}};
    if (embed_tx_) {
      emit_embed(call);
    } else {
      tap_log(call);
      if (json) {
        detail::write_json_line({{"type", "tool_call"},
                                 {"tool_name", c->name},
                                 {"tool_input", detail::compact(c->input)}});
      } else {
        streaming.show_tool_call(c->name, c->input);
      }
    }
    acc.push_tool_call({c->id, c->name, c->input});
    return false;
  }
  if (const auto* u = event.get_if<Event::Usage>()) {
    streaming.last_input_tokens = u->input_tokens;
    streaming.last_output_tokens = u->output_tokens;
    t.output_tokens += u->output_tokens;
    EmbedEvent ev{EmbedEvent::Usage{u->input_tokens, u->output_tokens, u->cache_read_tokens,
                                    u->cache_write_tokens, u->reasoning_tokens}};
    if (embed_tx_) {
      emit_embed(ev);
    } else {
      tap_log(ev);
      if (json) {
        detail::write_json_line(
            {{"type", "usage"}, {"tokens_in", u->input_tokens}, {"tokens_out", u->output_tokens}});
      } else {
        streaming.show_thinking_spinner();
      }
      send_ui(
          {repl::EngineEvent::UsageReport{u->input_tokens, u->output_tokens, u->cache_read_tokens,
                                          u->cache_write_tokens, u->reasoning_tokens}});
    }
    usage_.record({u->input_tokens, u->output_tokens,
                   model_catalog::ctx_window_for(provider_->model()), u->cache_read_tokens,
                   u->cache_write_tokens, u->reasoning_tokens});
    return false;
  }
  if (const auto* b = event.get_if<Event::ThinkingBlock>()) {
    acc.thinking.push_back({b->thinking, b->signature});
    return false;
  }
  if (const auto* d = event.get_if<Event::Done>()) {
    acc.finish(d->stop_reason);
    if (!embed_tx_) send_ui({repl::EngineEvent::Complete{}});
    return true;
  }
  return false;
}

bool Engine::interrupt_consume(bool json_mode, streaming_ui::StreamingState& streaming,
                               StreamAccumulator& acc) {
  if (!repl::input::take_interrupt()) return false;
  emit_interrupt_notice(json_mode, streaming);
  interrupted_.exchange(true);
  send_ui({repl::EngineEvent::Complete{}});
  acc.finish("interrupted");
  return true;
}

bool Engine::interrupt_at_round_start(Turn& t) {
  // Raised while tools ran or a permission question waited: the turn ends here instead of
  // sending another request, and what the tools finished stays in the conversation.
  if (!repl::input::take_interrupt()) return false;
  emit_interrupt_notice(t.json_mode, t.streaming);
  interrupted_.exchange(true);
  return true;
}

bool Engine::interrupt_tick(bool quiet, bool json_mode, streaming_ui::StreamingState& streaming,
                            StreamAccumulator& acc) {
  const bool taken = interrupt_consume(json_mode, streaming, acc);
  if (!quiet && !taken && !streaming.text_started) streaming.show_thinking_spinner();
  return taken;
}

Result<provider::EventStream> Engine::stream_round(std::uint64_t round, Turn& t) {
  // The first request's forced choice is scoped to this engine's own requests: another
  // engine rendering a request meanwhile (serve mode, sub-agents) keeps the process-wide one.
  std::optional<provider::tool_choice::RequestScope> forced;
  if (round == 0 && t.round0_choice) forced.emplace(*t.round0_choice);
  auto elided = result_elision::apply(provider_->effective_provider_id(), t.session.messages());
  const auto& messages = elided ? *elided : t.session.messages();
  std::optional<std::string_view> session_id = std::string_view(t.session.id());
  const std::string system = t.projection.system + memory_block(t.session);
  return provider_->stream(system, messages, t.projection.tools, session_id, t.request_limit());
}

Result<RoundOutput> Engine::handle_stream(provider::EventStream rx, Turn& t, bool needs_tool) {
  StreamAccumulator acc;
  const bool quiet = t.json_mode || embed_tx_.has_value() || ui_tx_.has_value();
  if (!quiet) t.streaming.show_thinking_spinner();

  rt::Select sel;
  const std::size_t stop_idx = sel.add(turn_stop_);
  auto next_tick = std::chrono::steady_clock::now();  // the first tick is due at once
  const std::size_t tick_idx = sel.add_deadline(next_tick);
  const std::size_t rx_idx = sel.add(rx);
  for (;;) {
    const std::size_t ready = sel.wait();
    if (ready == stop_idx && turn_stop_.stop_requested()) break;
    if (ready == tick_idx) {
      const auto now = std::chrono::steady_clock::now();
      next_tick += kTick;
      if (next_tick <= now) next_tick = now + kTick;  // a late tick is not made up
      sel.set_deadline(tick_idx, next_tick);
      if (interrupt_tick(quiet, t.json_mode, t.streaming, acc)) break;
      continue;
    }
    if (ready != rx_idx) continue;
    auto item = rx.try_recv();
    if (!item) {
      if (item.error() == rt::RecvError::Empty) continue;
      // An interrupt aborts the stream task, so the stream often closes before the next tick
      // has seen the request; the round is then as interrupted as one the tick ended.
      (void)interrupt_consume(t.json_mode, t.streaming, acc);
      break;  // the stream closed
    }
    if (interrupt_consume(t.json_mode, t.streaming, acc)) break;
    if (!*item) return fail(item->error());
    t.answer_began = true;
    if (route(**item, t, acc, needs_tool)) break;
  }

  RoundOutput out{std::move(acc.text), std::move(acc.tool_calls), std::move(acc.thinking)};
  if (abandoned()) return out;
  t.session.last_input_tokens = t.streaming.last_input_tokens;
  t.session.last_output_tokens = t.streaming.last_output_tokens;
  if (needs_tool && out.tool_calls.empty()) {
    const std::string notice = truth_guard::no_tool_message();
    truth_guard::emit_warning(notice);
    emit_committed_text(notice, t.json_mode, t.streaming);
    out.text = notice;
  }
  return out;
}

namespace {

// One request and its answer as the retry sees them: a failure of the request is the attempt's
// error; an answer that failed once it had begun is a result, so it is never retried.
struct Answered {
  Result<RoundOutput> out;
};

}  // namespace

Result<RoundOutput> Engine::stream_one(std::uint64_t round, Turn& t, bool needs_tool) {
  util::retry::RetryHooks hooks;
  hooks.note = [&t](std::string_view line) {
    t.streaming.clear_spinner();
    provider::route_log::route_log(line);
  };
  hooks.sleep = retry_sleep_;
  // The clients deliver an error status as the stream's first item, so a request has failed
  // when its stream fails before any event of the answer arrived.
  std::function<Result<Answered>()> attempt = [&]() -> Result<Answered> {
    auto rx = stream_round(round, t);
    if (!rx) return fail(std::move(rx.error()));
    t.answer_began = false;
    auto out = handle_stream(std::move(*rx), t, needs_tool);
    if (!out && !t.answer_began && !abandoned()) return fail(std::move(out.error()));
    return Answered{std::move(out)};
  };
  auto answered = util::retry::with_retry<Answered>(3, attempt, hooks, turn_stop_);
  if (!answered) {
    if (abandoned()) return RoundOutput{};
    return fail(std::move(answered.error()));
  }
  return std::move(answered->out);
}

}  // namespace vesk::engine
