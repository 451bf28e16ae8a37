// The prompt task and its event forwarder.
#include "vesk/serve/turn.h"

#include <iostream>

#include "vesk/bootstrap/bootstrap.h"
#include "vesk/provider/resolver/resolve.h"
#include "vesk/serve/core.h"
#include "vesk/util/rt/runtime.h"

namespace vesk::serve::turn {

using nlohmann::json;

void forget(const std::string& request_id, std::uint64_t serial) {
  core::ServeCore& c = core::core();
  std::lock_guard lock(c.turns_mutex);
  if (auto it = c.turns.find(request_id); it != c.turns.end() && it->second.serial == serial)
    c.turns.erase(it);
}

void forward(const std::string& request_id, repl::EngineEventReceiver rx) {
  while (auto ev = rx.recv()) {
    if (auto* d = ev->get_if<repl::EngineEvent::TextDelta>()) {
      core::emit(request_id, "delta", json{{"text", d->text}});
    } else if (auto* e = ev->get_if<repl::EngineEvent::StreamError>()) {
      core::emit(request_id, "error", json{{"message", e->message}});
    } else if (auto* u = ev->get_if<repl::EngineEvent::UsageReport>()) {
      core::emit(request_id, "usage", json{{"tokens_in", u->input}, {"tokens_out", u->output}});
    } else if (auto* p = ev->get_if<repl::EngineEvent::PermissionRequest>()) {
      // No person answers in serve mode: the model gets the refusal as the tool's result.
      (void)p->reply.send(permissions::PromptChoice::Deny);
    }
  }
}

void run_streaming(const std::string& request_id, std::string prompt, std::uint64_t serial,
                   std::stop_token stop) {
  core::ServeCore& c = core::core();
  const config::AppConfig& app = c.config.config;
  auto provider = provider::resolver::resolve_provider(app.provider.default_, app.provider.model,
                                                       false, std::cerr);
  if (stop.stop_requested()) return;
  if (!provider) {
    forget(request_id, serial);
    core::emit(request_id, "error", json{{"message", provider.error().display()}});
    return;
  }
  const Cli no_options{};
  app::BootContext ctx = app::bootstrap(c.config, std::move(*provider), no_options);
  auto [tx, rx] = rt::unbounded_channel<repl::EngineEvent>();
  ctx.engine->set_ui_sender(std::move(tx));
  ctx.engine->set_unattended(true);
  ctx.session.push_user(std::move(prompt));
  auto forwarder =
      rt::spawn([id = request_id, rx = std::move(rx)]() mutable { forward(id, std::move(rx)); });
  Result<void> result = ctx.engine->run_turn(ctx.session, stop);
  // The engine holds the channel's only sender: without it the forwarder drains and ends.
  ctx.engine.reset();
  (void)forwarder.join();
  if (stop.stop_requested()) return;
  forget(request_id, serial);
  if (result) {
    core::emit(request_id, "done", json::object());
  } else {
    core::emit(request_id, "error", json{{"message", result.error().display()}});
  }
}

}  // namespace vesk::serve::turn
