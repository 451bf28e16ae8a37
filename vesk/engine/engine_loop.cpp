// The round loop of a turn: offer, request, commit, tool round or continuation, and the
// guards that end a turn.
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "vesk/computer/config.h"
#include "vesk/console/interrupt.h"
#include "vesk/engine/advertised.h"
#include "vesk/engine/detail.h"
#include "vesk/engine/guards.h"
#include "vesk/engine/prompt.h"
#include "vesk/engine/tool_budget.h"
#include "vesk/engine/tool_projection.h"
#include "vesk/orchestrator/orchestrator.h"
#include "vesk/permissions/rules_io.h"
#include "vesk/permissions/session_rules.h"
#include "vesk/provider/sampling.h"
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

constexpr std::string_view kImageDirectNote =
    "\n\nYou can directly see any image the user attaches to their message as native visual "
    "input. When an image is attached, analyze and describe it DIRECTLY from what you see. Do NOT "
    "look for, open, fetch, or call a tool to view the image — you already see it.";

bool tools_disabled_by_env() {
  const char* v = std::getenv("VESK_DISABLE_TOOLS");
  return v && std::string_view(v) == "1";
}

}  // namespace

namespace advertised {

namespace filter {
std::vector<provider::ToolDef> offered_defs(std::span<const std::unique_ptr<tool::Tool>> tools,
                                            bool image_direct) {
  const bool orchestrating = repl::commands::orchestrator::ACTIVE.load();
  std::vector<provider::ToolDef> out;
  for (const auto& t : tools) {
    if (!orchestrating && t->name() == "zorbel_pane") continue;
    if (t->name().size() >= 9 && t->name().starts_with("computer.") &&
        !computer::config::load_config().enabled) {
      continue;
    }
    if (image_direct && t->redundant_with_native_vision()) continue;
    if (!t->implemented()) continue;
    out.push_back({std::string(t->name()), std::string(t->description()), t->input_schema()});
  }
  return out;
}
}  // namespace filter

namespace used_tools {
std::set<std::string, std::less<>> used_tool_names(const std::vector<provider::ApiMessage>& msgs) {
  std::set<std::string, std::less<>> out;
  for (const auto& m : msgs) {
    for (const auto& b : m.content) {
      if (const auto* u = b.get_if<provider::ContentBlock::ToolUse>()) out.insert(u->name);
    }
  }
  return out;
}
}  // namespace used_tools

namespace trim_log {
void log_dropped(const std::vector<std::string>& before, const std::vector<std::string>& after) {
  std::vector<std::string> dropped;
  for (const auto& n : before) {
    if (std::find(after.begin(), after.end(), n) == after.end()) dropped.push_back(n);
  }
  if (dropped.empty()) return;
  static std::once_flag once;
  std::call_once(once, [&] {
    provider::route_log::route_log(fmt::format(
        "[tool-budget] {} tool(s) trimmed for the local model and NOT offered: {} — add to "
        "~/.vesk/tools.toml priority if the task needs them.",
        dropped.size(), fmt::join(dropped, ", ")));
  });
}
}  // namespace trim_log

}  // namespace advertised

AdvertisedTools Engine::advertised_tools(bool tools_on, bool image_direct, const NameSet& used,
                                         const NameSet& widened) {
  if (!tools_on) return {};
  std::vector<provider::ToolDef> defs =
      advertised::filter::offered_defs(registry_.tools(), image_direct);
  std::vector<std::string> before;
  for (const auto& d : defs) before.push_back(d.name);
  tool_projection::Projection p =
      tool_projection::apply(provider_->effective_provider_id(), std::move(defs), used, widened);
  AdvertisedTools out;
  for (const auto& d : p.tools) out.names.push_back(d.name);
  advertised::trim_log::log_dropped(before, out.names);
  out.tools = std::move(p.tools);
  out.family_line = std::move(p.family_line);
  return out;
}

AssembledTurn Engine::assemble_turn(const session::Session& session, bool tools_on,
                                    bool image_direct, const NameSet& used,
                                    const NameSet& widened) {
  AdvertisedTools adv = advertised_tools(tools_on, image_direct, used, widened);
  AssembledTurn a;
  a.system = prompt::build_system_prompt(session, tools_on, identity_, user_context_, adv.names);
  if (image_direct) a.system += kImageDirectNote;
  if (adv.family_line) a.system += *adv.family_line;
  a.tools = std::move(adv.tools);
  a.names = std::move(adv.names);
  return a;
}

TurnProjection Engine::open_turn_projection(const session::Session& session) {
  TurnProjection p;
  p.tools_on = !tools_disabled_by_env() && provider_->supports_tools();
  const bool images = provider_->supports_images();
  p.image_direct = p.tools_on && images && newest_user_has_image(session);
  const NameSet used = advertised::used_tools::used_tool_names(session.messages());
  if (p.tools_on && tool_projection::mode::read() != tool_projection::ProjectionMode::Off) {
    p.widened = tool_projection::seed::seed_widened(used);
    p.projecting = true;
    p.seeded = p.widened.size();
  }
  AssembledTurn a = assemble_turn(session, p.tools_on, p.image_direct, used, p.widened);
  p.tools = std::move(a.tools);
  p.names = std::move(a.names);
  p.system = std::move(a.system);
  return p;
}

void Engine::prepare_round(std::uint64_t round, session::Session& session,
                           TurnProjection& projection) {
  flush_steer_inject(session);
  if (round == 0) return;
  // The offer of a turn keeps its names; only the definitions behind them are refreshed, so a
  // stub schema grows to the full one once the tool has been used.
  AdvertisedTools fresh = advertised_tools(
      projection.tools_on, projection.image_direct,
      advertised::used_tools::used_tool_names(session.messages()), projection.widened);
  if (fresh.names == projection.names) projection.tools = std::move(fresh.tools);
}

std::optional<provider::ToolChoice> Engine::round0_tool_choice(const session::Session& session,
                                                               const TurnProjection& projection) {
  // Small local models are the ones that need the first call forced.
  const bool local = tool_budget::is_local_provider(provider_->effective_provider_id());
  if (!projection.tools_on || projection.tools.empty()) return std::nullopt;
  if (!std::holds_alternative<provider::ToolChoice::Auto>(provider::tool_choice::get().value) ||
      !local) {
    return std::nullopt;
  }
  if (projection.projecting) {
    provider::ToolChoice c =
        tool_projection::choice::compute(truth_guard::requires_tool(session), projection.names);
    if (std::holds_alternative<provider::ToolChoice::Auto>(c.value)) return std::nullopt;
    return c;
  }
  if (truth_guard::requires_tool(session))
    return provider::ToolChoice{provider::ToolChoice::Required{}};
  return std::nullopt;
}

bool Engine::filter_round(const RoundOutput& round, Turn& t) {
  if (!null_round::check(round.text, round.tool_calls.empty(), interrupted_.load(), t.state)) {
    return true;
  }
  TurnProjection& p = t.projection;
  if (!p.projecting || p.widened.size() > p.seeded + 3) return false;
  auto family = tool_projection::widen::detect(round.text, round.tool_calls, p.names);
  if (!family || p.widened.contains(*family)) return false;
  p.widened.insert(*family);
  AssembledTurn a =
      assemble_turn(t.session, p.tools_on, p.image_direct,
                    advertised::used_tools::used_tool_names(t.session.messages()), p.widened);
  p.tools = std::move(a.tools);
  p.names = std::move(a.names);
  p.system = std::move(a.system);
  return true;
}

Result<void> Engine::run_round_loop(Turn& t) {
  // A request left over from before this turn is not meant for it.
  interrupted_.exchange(false);
  repl::input::clear_interrupt();
  for (std::uint64_t r = 0; r < max_rounds_; ++r) {
    if (r > 0 && interrupt_at_round_start(t)) return {};
    const bool needs_tool = t.needs_tool && !t.state.tool_used;
    prepare_round(r, t.session, t.projection);
    auto out = stream_one(r, t, needs_tool);
    if (!out) return fail(out.error());
    if (abandoned()) return {};
    // A round that used up the reply's limit is the last, whatever it holds.
    const bool spent = t.reply_limit_reached();
    if (!spent && filter_round(*out, t)) continue;

    t.session.push_assistant(out->text, out->tool_calls, out->thinking);
    t.display.turn_text += out->text;
    repl::commands::orchestrator::broadcast_if_active(out->text);

    if (interrupted_.load()) {
      // The committed message may hold calls that will never run; every vendor refuses a
      // conversation in which a tool call has no result, so each one gets an error result.
      push_unanswered_as_interrupted(t.session, out->tool_calls, {});
      return {};
    }
    if (spent) {
      // Nothing more may be generated: the calls of this round would only feed a request that
      // is never made, so they do not run.
      if (!out->tool_calls.empty()) push_unanswered_as_interrupted(t.session, out->tool_calls, {});
      capture_turn_memory(t.session, t.display.turn_text);
      finish_turn(t.json_mode, t.streaming, t.display);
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

std::string Engine::shell_command(const session::ToolCallRecord& call) const {
  const tool::Tool* t = registry_.find(call.name);
  const std::string_view name = t ? t->name() : std::string_view(call.name);
  if (name != "bash" || !call.input.is_object()) return {};
  auto it = call.input.find("command");
  return it != call.input.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Result<bool> Engine::execute_tool_round(std::uint64_t round, const RoundOutput& out, Turn& t) {
  const auto& calls = out.tool_calls;
  if (calls.size() >= 2 && !t.json_mode) t.streaming.show_tool_group_summary(calls.size());
  ToolRoundResults round_results = execute_tools(calls);
  std::vector<session::ToolResultRecord> results = std::move(round_results.results);
  if (abandoned()) {
    // The time limit passed during the round: what ran keeps its result, the rest is marked,
    // and nothing more is reported.
    push_unanswered_as_interrupted(t.session, calls, std::move(results));
    return false;
  }
  // Only a rule that is new reaches the rules file, and only as an addition to what the file
  // holds now: its mode and the rules this session did not add stay as they are. A file the
  // answer creates takes the stricter of the session's mode and the mode the session has
  // without its one-run choices: a file mode outranks the configuration at the next start, so a
  // mode chosen for this run (--pm accept-edits, an agent mode) or the configuration's default
  // bypass would otherwise quietly loosen every later session.
  std::vector<std::string> added;
  for (auto& p : round_results.approved_patterns) {
    if (permissions_.add_allow(p)) added.push_back(std::move(p));
  }
  if (!added.empty()) {
    const permissions::PermissionMode mode_if_new =
        permissions::stricter(file_mode_.value_or(permissions_.mode), permissions_.mode);
    if (rules_file_) {
      (void)permissions::add_allow_rules_to_file(*rules_file_, added, mode_if_new);
    } else {
      (void)permissions::PermissionRules::save_global_additions(added, mode_if_new);
    }
  }
  // The log keeps each output whole; the conversation gets the shortened form.
  std::vector<std::string> whole;
  if (log_sink_) {
    for (const auto& r : results) whole.push_back(r.content);
  }
  for (auto& r : results) r.content = output_limit::truncate_output(std::move(r.content));

  for (const auto& c : calls) {
    auto it = std::find_if(results.begin(), results.end(),
                           [&](const auto& r) { return r.tool_use_id == c.id; });
    if (it == results.end()) continue;
    emit_embed({EmbedEvent::ToolResult{c.name, it->content, it->is_error}});
    if (log_sink_) {
      (void)log_sink_->append(log::LogEvent{log::LogEvent::ToolResult{
          c.name, whole[static_cast<std::size_t>(it - results.begin())], it->is_error}});
    }
    if (t.json_mode) {
      detail::write_json_line({{"type", "tool_result"},
                               {"tool_name", c.name},
                               {"tool_output", it->content},
                               {"is_error", it->is_error}});
    } else if (ui_tx_) {
      send_ui({repl::EngineEvent::ToolFinished{it->is_error, c.name, detail::preview(it->content),
                                               it->content, shell_command(c)}});
    } else {
      t.streaming.show_tool_result(c.name, it->content, it->is_error, shell_command(c));
    }
  }
  for (auto& item : t.streaming.items) t.display.items.push_back(std::move(item));
  t.streaming.items.clear();
  t.session.push_tool_results(results);
  // An interrupt during the tools (a question answered by it, a command it stopped) ends the
  // turn with what they returned; a nudge about their failures would only speak to the model
  // about the user's own stop.
  if (interrupt_at_round_start(t)) return false;
  // A declined call is the user's answer, not a failure: no nudge, no count toward the
  // failure limit, no further request. The turn ends and waits for the user.
  if (round_results.declined) {
    capture_turn_memory(t.session, t.display.turn_text);
    finish_turn(t.json_mode, t.streaming, t.display);
    return false;
  }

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
  display.footer = streaming_ui::styled(
      "\x1b[2m", fmt::format("✻ Processed in {}", finish::duration_text(elapsed)));
  // Kept for the line-mode expand key, which reprints the last turn's tool lines.
  if (!ui_attached_) turn_display_ = display;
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
