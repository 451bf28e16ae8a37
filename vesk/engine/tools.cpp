// The tool calls of one round: the permission gate, the registry, image routing, checkpoints,
// the call pipeline with its hooks, and concurrent runs of consecutive safe calls.
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "vesk/console/interrupt.h"
#include "vesk/engine/detail.h"
#include "vesk/engine/guards.h"
#include "vesk/engine/image_subagent.h"
#include "vesk/log/trace_emit.h"
#include "vesk/permissions/prompt.h"
#include "vesk/permissions/rules_in_effect.h"
#include "vesk/provider/sampling.h"
#include "vesk/tool/dispatch.h"
#include "vesk/util/notice.h"
#include "vesk/util/rt/runtime.h"

namespace vesk::engine {
namespace {

session::ToolResultRecord error_result(const std::string& id, std::string content) {
  return {id, std::move(content), true};
}

// One typed line from standard input, given up when the turn stops; none at end of input.
std::optional<std::string> read_console_line(std::stop_token stop) {
  std::string line;
  for (;;) {
    if (stop.stop_requested()) return std::nullopt;
    pollfd p{0, POLLIN, 0};
    const int n = ::poll(&p, 1, 100);
    if (n < 0 && errno != EINTR) return std::nullopt;
    if (n <= 0) continue;
    char c = 0;
    const ssize_t r = ::read(0, &c, 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
    if (c == '\n') break;
    if (c != '\r') line += c;
  }
  return line;
}

// The name the gates judge: the tool's own name when the registry knows the call's name.
std::string canonical_name(const tool::Registry& registry, const std::string& call_name) {
  const tool::Tool* t = registry.find(call_name);
  return t ? std::string(t->name()) : call_name;
}

}  // namespace

namespace helpers {
session::ToolResultRecord unknown_tool_result(const session::ToolCallRecord& call) {
  return error_result(call.id, fmt::format("unknown tool '{}'", call.name));
}
}  // namespace helpers

namespace {

void trace_tool_call(const std::string& name, const nlohmann::json& input) {
  if (!log::debug_flag::enabled(log::TraceCategory::Tools) && !log::console::console_enabled())
    return;
  log::trace::emit(
      log::TraceCategory::Tools, "tools", "call",
      fmt::format("{} {}", name,
                  input.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
}

void trace_tool_return(const std::string& name, const tool::ToolOutput& out) {
  if (!log::debug_flag::enabled(log::TraceCategory::Tools) && !log::console::console_enabled())
    return;
  log::trace::emit(
      log::TraceCategory::Tools, "tools", "return",
      fmt::format("{} {} ({} bytes)", name, out.is_error ? "error" : "ok", out.content.size()));
}

}  // namespace

const hooks::HookEvents& Engine::hooks_config() const {
  return hooks_ ? *hooks_ : hooks::mod_config::config();
}

std::optional<permissions::PromptChoice> Engine::ask_permission(const std::string& name,
                                                                const nlohmann::json& input) {
  using permissions::PromptChoice;
  // An interrupt while the question waits answers it as denied; the request stays raised, so
  // the next round start ends the turn.
  auto wait_reply = [&](rt::Receiver<PromptChoice>& rx) {
    for (;;) {
      auto choice = rx.recv_for(std::chrono::milliseconds(20), turn_stop_);
      if (choice) return *choice;
      if (choice.error() != rt::RecvError::Timeout) return PromptChoice::Deny;
      if (repl::input::INTERRUPT_REQUESTED.load()) return PromptChoice::Deny;
    }
  };
  if (ui_attached_ && ui_tx_) {
    auto [tx, rx] = rt::channel<PromptChoice>(1);
    send_ui({repl::EngineEvent::PermissionRequest{
        std::move(tx), permissions::prompt::format_summary_pub(name, input)}});
    return wait_reply(rx);
  }
  // An embedded engine (background agent, sub-agent, server) has nobody at a console, and a
  // question there would block the turn for good.
  const bool console = !embed_tx_ && (console_probe_ ? console_probe_() : ::isatty(0) == 1);
  // A line-mode reader owns standard input: it answers through the slot, and reading the
  // console here would race it for the keys.
  if (ui_attached_ || ui_tx_ || (!embed_tx_ && permissions::prompt::reader_owns_stdin())) {
    auto [tx, rx] = rt::channel<PromptChoice>(1);
    permissions::prompt::install_perm_reply(name, input, std::move(tx));
    const PromptChoice choice = wait_reply(rx);
    // Stopped by an interrupt, the question must not take the next key typed as its answer.
    if (repl::input::INTERRUPT_REQUESTED.load()) permissions::prompt::withdraw_perm_reply();
    return choice;
  }
  if (console) {
    // No front end reads the console for us: the answer is the next typed line.
    auto [tx, rx] = rt::channel<PromptChoice>(1);
    permissions::prompt::install_perm_reply(name, input, std::move(tx));
    // A line that is no answer leaves the question open.
    while (permissions::prompt::perm_reply_pending()) {
      auto line = read_console_line(turn_stop_);
      if (!line) break;
      (void)permissions::prompt::answer_perm_reply(*line);
    }
    auto choice = rx.try_recv();
    return choice ? *choice : PromptChoice::Deny;
  }
  return std::nullopt;
}

std::optional<session::ToolResultRecord> Engine::permission_gate(const std::string& id,
                                                                 const std::string& name,
                                                                 const nlohmann::json& input,
                                                                 ToolRoundResults& round) {
  switch (permissions::check(permissions_, agent_mode_, name, input, cwd_)) {
    case permissions::CheckOutcome::Allow:
      return std::nullopt;
    case permissions::CheckOutcome::Deny:
      return error_result(id, fmt::format("tool '{}' blocked by deny rule", name));
    case permissions::CheckOutcome::Ask:
      break;
  }
  const std::string pattern = permissions::capitalize(name) + "(*)";
  auto choice = ask_permission(name, input);
  if (!choice) {
    std::string refusal = fmt::format(
        "tool '{}' needs permission, but nobody can be asked in this run; allow "
        "it with the rule \"{}\" in ~/.vesk/permissions.toml or run it where a "
        "console can answer",
        name, pattern);
    // The agent's model gets the refusal as its tool result; the user sees why its work stopped.
    if (embed_tx_) util::notice::event("agent: " + refusal);
    return error_result(id, std::move(refusal));
  }
  switch (*choice) {
    case permissions::PromptChoice::AllowOnce:
      return std::nullopt;
    case permissions::PromptChoice::AllowAlways:
      round.approved_patterns.push_back(pattern);
      return std::nullopt;
    case permissions::PromptChoice::Deny:
      break;
  }
  // The user's own "no" (or the interrupt that answered for it): nothing more of the round
  // runs, and the turn waits for the user.
  if (!unattended_) round.declined = true;
  return error_result(id, std::string(kDeclinedResult));
}

void Engine::snap_if_mutating(std::string_view tool_name) {
  if (!checkpoint_ || !checkpoint_->is_mutating(tool_name)) return;
  if (auto r = checkpoint_->snap(tool_name, turns_completed_); !r) {
    provider::route_log::route_log(fmt::format("checkpoint warning: {}", r.error().display()));
  }
}

session::ToolResultRecord Engine::run_pipeline(const tool::Tool& tool,
                                               const session::ToolCallRecord& call) {
  nlohmann::json input = call.input;
  if (auto v = tool.validate_input(input); v.failed) {
    return error_result(call.id, v.message.value_or("input validation failed"));
  }
  if (auto d = tool.check_permissions(input); !d.is_allow()) {
    return error_result(call.id, tool::dispatch::deny_output(d).content);
  }
  const std::string name(tool.name());
  // The rules were applied by the permission gate; the dispatch gate sees none.
  if (auto g = tool::dispatch::gate::check(nullptr, agent_mode_, name, input, cwd_)) {
    return {call.id, std::move(g->content), g->is_error};
  }
  const hooks::HookEvents& hk = hooks_config();
  // An interrupted turn takes its hooks down with it.
  const hooks::RunControl control{turn_stop_, &repl::input::INTERRUPT_REQUESTED};
  hooks::PreToolOutcome pre = hooks::run_pre_tool(hk.pre_tool_use, name, input, call.id, control);
  if (pre.blocked) return error_result(call.id, fmt::format("hook blocked tool: {}", pre.reason));
  input = std::move(pre.input);
  trace_tool_call(name, input);
  // A tool that meets files only as it runs (a search) applies the rules to each of them.
  const permissions::RulesInEffect rules_in_effect(permissions_, cwd_);
  tool::ToolOutput out = tool.call(input, cwd_, turn_stop_);
  trace_tool_return(name, out);
  hooks::run_post_tool(hk.post_tool_use, name, input, out.content, out.is_error, call.id, control);
  return {call.id, std::move(out.content), out.is_error};
}

session::ToolResultRecord Engine::run_approved(const session::ToolCallRecord& call) {
  const tool::Tool* t = registry_.find(call.name);
  if (!t) return helpers::unknown_tool_result(call);
  return run_pipeline(*t, call);
}

std::size_t Engine::execute_batch(const std::vector<session::ToolCallRecord>& calls,
                                  std::size_t start, ToolRoundResults& out) {
  std::vector<session::ToolResultRecord> refused;
  std::vector<std::size_t> approved{start};
  std::size_t j = start + 1;
  // The run is gathered, and every question of it answered, before any call starts: at most
  // one question is open at a time.
  for (; j < calls.size(); ++j) {
    const tool::Tool* t = registry_.find(calls[j].name);
    if (!t || !t->is_concurrency_safe()) break;
    auto refusal = permission_gate(calls[j].id, std::string(t->name()), calls[j].input, out);
    if (refusal) {
      refused.push_back(std::move(*refusal));
    } else {
      approved.push_back(j);
    }
    // What the user approved before the "no" still runs; nothing after it is asked or run.
    if (out.declined) {
      ++j;
      break;
    }
  }
  if (checkpoint_) {
    for (std::size_t idx : approved) {
      const tool::Tool* t = registry_.find(calls[idx].name);
      if (!t || !checkpoint_->is_mutating(t->name())) continue;
      if (auto r = checkpoint_->snap("batch", turns_completed_); !r) {
        provider::route_log::route_log(fmt::format("checkpoint warning: {}", r.error().display()));
      }
      break;
    }
  }
  std::vector<session::ToolResultRecord> done(approved.size());
  if (approved.size() == 1) {
    done[0] = run_approved(calls[approved[0]]);
  } else {
    std::vector<rt::TaskHandle<session::ToolResultRecord>> tasks;
    tasks.reserve(approved.size());
    // Per-thread state of the turn's thread (the file tools' engine scope) is taken along to
    // the pool threads, so a call there acts for this engine and no other.
    CallContext::Runner runner = call_context_ ? call_context_() : CallContext::Runner{};
    for (std::size_t idx : approved) {
      tasks.push_back(rt::spawn([this, &call = calls[idx], runner] {
        session::ToolResultRecord r;
        if (runner) {
          runner([&] { r = run_approved(call); });
        } else {
          r = run_approved(call);
        }
        return r;
      }));
    }
    for (std::size_t k = 0; k < tasks.size(); ++k) {
      auto r = tasks[k].join();
      done[k] = r ? std::move(*r)
                  : error_result(calls[approved[k]].id,
                                 fmt::format("tool call failed: {}", r.error().message));
    }
  }
  for (auto& r : refused) out.results.push_back(std::move(r));
  for (auto& r : done) out.results.push_back(std::move(r));
  return j;
}

ToolRoundResults Engine::execute_tools(const std::vector<session::ToolCallRecord>& calls) {
  ToolRoundResults out;
  std::size_t i = 0;
  while (i < calls.size()) {
    if (abandoned()) break;
    if (out.declined) {
      // Every call needs a result; the ones after the user's "no" were never started.
      for (; i < calls.size(); ++i)
        out.results.push_back(error_result(calls[i].id, std::string(kNotRunResult)));
      break;
    }
    const auto& c = calls[i];
    const std::string name = canonical_name(registry_, c.name);
    if (auto refusal = permission_gate(c.id, name, c.input, out)) {
      out.results.push_back(std::move(*refusal));
      ++i;
      continue;
    }
    const tool::Tool* t = registry_.find(c.name);
    if (!t) {
      out.results.push_back(helpers::unknown_tool_result(c));
      ++i;
      continue;
    }
    if (!supports_images() && !image_subagent::in_image_subagent() &&
        image_subagent::tool_involves_image(name, c.input)) {
      auto path = image_subagent::extract_image_path(name, c.input);
      tool::ToolOutput o = image_subagent::spawn_image_subagent(
          path.value_or(""), image_subagent::extract_image_prompt(c.input), turn_stop_);
      out.results.push_back({c.id, std::move(o.content), o.is_error});
      ++i;
      continue;
    }
    if (t->is_concurrency_safe()) {
      i = execute_batch(calls, i, out);
      continue;
    }
    snap_if_mutating(name);
    out.results.push_back(run_pipeline(*t, c));
    ++i;
  }
  return out;
}

}  // namespace vesk::engine
