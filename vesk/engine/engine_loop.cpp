// The round loop of a turn: offer, request, commit, tool round or continuation, and the
// guards that end a turn.
#include <fmt/format.h>

#include <cstdlib>

#include "vesk/engine/detail.h"
#include "vesk/engine/guards.h"
#include "vesk/provider/sampling.h"
#include "vesk/repl/core/orchestrator.h"
#include "vesk/tool/dispatch.h"

namespace vesk::engine {
namespace {

bool newest_user_has_image(const session::Session& session) {
  const auto& msgs = session.messages();
  for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
    if (it->role != "user") continue;
    for (const auto& b : it->content) {
      if (b.is<provider::ContentBlock::Image>()) return true;
    }
    return false;
  }
  return false;
}

// The turn's system prompt: who the agent is, what it may call, and the rules it follows.
std::string build_system_prompt(const config::IdentityConfig& identity, bool tools_on,
                                const std::vector<std::string>& names,
                                const std::vector<std::string>& user_context) {
  std::string s = fmt::format("You are {}, {}.\n", identity.name, identity.tagline);
  if (tools_on && !names.empty()) {
    s += fmt::format("You have access to tools: {}.\n", fmt::join(names, ", "));
  }
  const auto& rules = tools_on || identity.chat_only_rules.empty() ? identity.system_rules
                                                                   : identity.chat_only_rules;
  for (const auto& r : rules) s += fmt::format("- {}\n", r);
  for (const auto& line : user_context) s += fmt::format("{}\n", line);
  return s;
}

}  // namespace

TurnProjection Engine::open_turn_projection(const session::Session& session) {
  TurnProjection p;
  p.tools_on = provider_->supports_tools() && registry_.tools().size() > 0;
  p.image_direct = p.tools_on && provider_->supports_images() && newest_user_has_image(session);
  if (p.tools_on) {
    for (const auto& t : registry_.tools()) {
      if (!t->implemented()) continue;
      if (p.image_direct && t->redundant_with_native_vision()) continue;
      p.tools.push_back({std::string(t->name()), std::string(t->description()), t->input_schema()});
      p.names.emplace_back(t->name());
    }
  }
  p.system = build_system_prompt(identity_, p.tools_on, p.names, user_context_);
  if (p.image_direct) {
    p.system +=
        "\n\nYou can directly see any image the user attaches to their message as native visual "
        "input. When an image is attached, analyze and describe it DIRECTLY from what you see. Do "
        "NOT look for, open, fetch, or call a tool to view the image — you already see it.";
  }
  return p;
}

void Engine::prepare_round(std::uint64_t round, session::Session& session,
                           TurnProjection& projection) {
  flush_steer_inject(session);
  if (round == 0) return;
  // The offer of a turn keeps its names; only the definitions behind them are refreshed.
  TurnProjection fresh = open_turn_projection(session);
  if (fresh.names == projection.names) projection.tools = std::move(fresh.tools);
}

std::optional<provider::ToolChoice> Engine::round0_tool_choice(const session::Session& session,
                                                               const TurnProjection& projection) {
  // Small local models are the ones that need the first call forced.
  const bool local = provider_->effective_provider_id() == "mlx";
  if (!projection.tools_on || projection.tools.empty()) return std::nullopt;
  if (!std::holds_alternative<provider::ToolChoice::Auto>(provider::tool_choice::get().value) ||
      !local) {
    return std::nullopt;
  }
  if (truth_guard::requires_tool(session))
    return provider::ToolChoice{provider::ToolChoice::Required{}};
  return std::nullopt;
}

bool Engine::filter_round(const RoundOutput& round, Turn& t) {
  return !null_round::check(round.text, round.tool_calls.empty(), interrupted_.load(), t.state);
}

Result<void> Engine::run_round_loop(Turn& t) {
  for (std::uint64_t r = 0; r < max_rounds_; ++r) {
    const bool needs_tool = t.needs_tool && !t.state.tool_used;
    prepare_round(r, t.session, t.projection);
    auto out = stream_one(r, t, needs_tool);
    if (!out) return fail(out.error());
    if (abandoned()) return {};
    if (filter_round(*out, t)) continue;

    t.session.push_assistant(out->text, out->tool_calls, out->thinking);
    t.display.turn_text += out->text;
    if (repl::commands::orchestrator::ACTIVE.load()) {
      repl::commands::orchestrator::broadcast(out->text);
    }

    if (interrupted_.load()) {
      // The committed message may hold calls that will never run; every vendor refuses a
      // conversation in which a tool call has no result, so each one gets an error result.
      push_unanswered_as_interrupted(t.session, out->tool_calls, {});
      return {};
    }
    if (!out->tool_calls.empty()) {
      auto go_on = execute_tool_round(r, *out, t);
      if (!go_on) return fail(go_on.error());
      if (!*go_on) return {};
      continue;
    }
    if (!text_round(r, out->text, t)) return {};
  }
  return {};
}

bool Engine::text_round(std::uint64_t round, const std::string& text, Turn& t) {
  if (!continuation::should_continue(round, max_rounds_, t.projection.tools_on, text, t.session)) {
    capture_turn_memory(t.session, t.display.turn_text);
    finish_turn(t.json_mode, t.streaming, t.display);
    return false;
  }
  continuation::inject(t.session);
  return true;
}

void Engine::push_unanswered_as_interrupted(session::Session& session,
                                            const std::vector<session::ToolCallRecord>& calls,
                                            std::vector<session::ToolResultRecord> done) {
  for (const auto& c : calls) {
    bool answered = false;
    for (const auto& d : done) answered = answered || d.tool_use_id == c.id;
    if (!answered) done.push_back({c.id, std::string(kInterruptedResult), true});
  }
  session.push_tool_results(done);
}

std::vector<session::ToolResultRecord> Engine::execute_tools(
    const std::vector<session::ToolCallRecord>& calls) {
  std::vector<session::ToolResultRecord> results;
  for (const auto& c : calls) {
    if (abandoned()) break;
    const tool::Tool* tool = registry_.find(c.name);
    tool::ToolOutput out;
    if (!tool) {
      out = tool::ToolOutput::err(fmt::format("unknown tool '{}'", c.name));
    } else if (auto v = tool->validate_input(c.input); v.failed) {
      out = tool::ToolOutput::err(v.message.value_or("input validation failed"));
    } else if (auto d = tool->check_permissions(c.input); !d.is_allow()) {
      out = tool::dispatch::deny_output(d);
    } else if (auto g =
                   tool::dispatch::gate::check(&permissions_, agent_mode_, c.name, c.input, cwd_)) {
      out = std::move(*g);
    } else {
      out = tool->call(c.input, cwd_, turn_stop_);
    }
    results.push_back({c.id, std::move(out.content), out.is_error});
  }
  return results;
}

Result<bool> Engine::execute_tool_round(std::uint64_t round, const RoundOutput& out, Turn& t) {
  const auto& calls = out.tool_calls;
  if (calls.size() >= 2 && !t.json_mode) t.streaming.show_tool_group_summary(calls.size());
  std::vector<session::ToolResultRecord> results = execute_tools(calls);
  if (abandoned()) {
    // The time limit passed during the round: what ran keeps its result, the rest is marked,
    // and nothing more is reported.
    push_unanswered_as_interrupted(t.session, calls, std::move(results));
    return false;
  }
  (void)permissions_.save_global();
  for (auto& r : results) r.content = output_limit::truncate_output(std::move(r.content));

  for (const auto& c : calls) {
    auto it = std::find_if(results.begin(), results.end(),
                           [&](const auto& r) { return r.tool_use_id == c.id; });
    if (it == results.end()) continue;
    emit_embed({EmbedEvent::ToolResult{c.name, it->content, it->is_error}});
    if (log_sink_) {
      (void)log_sink_->append(
          "tool_result",
          {{"tool_name", c.name}, {"output", it->content}, {"is_error", it->is_error}});
    }
    if (t.json_mode) {
      detail::write_json_line({{"type", "tool_result"},
                               {"tool_name", c.name},
                               {"tool_output", it->content},
                               {"is_error", it->is_error}});
    } else if (ui_tx_) {
      send_ui({repl::EngineEvent::ToolResult{it->is_error, c.name, detail::preview(it->content),
                                             it->content}});
    } else {
      t.streaming.show_tool_result(c.name, it->content, it->is_error);
    }
  }
  for (auto& item : t.streaming.items) t.display.items.push_back(std::move(item));
  t.streaming.items.clear();
  t.session.push_tool_results(results);

  const bool had_results = !results.empty();
  const bool all_failed = had_results && std::all_of(results.begin(), results.end(),
                                                     [](const auto& r) { return r.is_error; });
  std::string joined;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (i) joined += ' ';
    joined += results[i].content;
  }
  if (had_results) t.state.tool_used = true;
  const bool stuck = same_result::check_and_nudge(joined, t.state, t.session);
  t.state.failed_tool_rounds = all_failed ? t.state.failed_tool_rounds + 1 : 0;
  failure_nudge::maybe_inject(t.state.failed_tool_rounds, t.session);
  if (stop_on_repeated_tool_failure(t)) return false;
  if (stuck && stop_on_stuck_loop(t)) return false;
  if (round + 1 == max_rounds_) return fail(handle_max_rounds(t.json_mode));
  return true;
}

bool Engine::stop_on_repeated_tool_failure(Turn& t) {
  if (t.state.failed_tool_rounds < truth_guard::max_consecutive_tool_failures()) return false;
  guard_end(truth_guard::repeated_failure_message(), t);
  return true;
}

bool Engine::stop_on_stuck_loop(Turn& t) {
  guard_end(std::string(kStuckLoopMessage), t);
  return true;
}

void Engine::guard_end(const std::string& message, Turn& t) {
  provider::route_log::route_log(fmt::format("truth guard: {}", message));
  text_delta_emit(message, t.json_mode, t.streaming);
  send_ui({repl::EngineEvent::Complete{}});
  t.session.push_assistant(message, {});
  t.display.turn_text += message;
  capture_turn_memory(t.session, t.display.turn_text);
  finish_turn(t.json_mode, t.streaming, t.display);
}

void Engine::finish_turn(bool json_mode, streaming_ui::StreamingState& streaming,
                         streaming_ui::TurnDisplay& display) {
  if (embed_tx_) {
    emit_embed({EmbedEvent::Done{}});
    return;
  }
  tap_log({EmbedEvent::Done{}});
  if (json_mode) {
    detail::write_json_line({{"type", "done"}});
    return;
  }
  streaming.clear_spinner();
  streaming.finish_thinking();
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::steady_clock::now() - streaming.started);
  display.footer = fmt::format("\x1b[2m✻ Processed in {}\x1b[0m", finish::duration_text(elapsed));
}

Error Engine::handle_max_rounds(bool json_mode) {
  const std::string message = fmt::format("agentic loop hit max rounds ({})", max_rounds_);
  if (!embed_tx_) {
    tap_log({EmbedEvent::Error{message}});
    if (json_mode) detail::write_json_line({{"type", "error"}, {"content", message}});
  }
  return Error::provider(message);
}

}  // namespace vesk::engine
