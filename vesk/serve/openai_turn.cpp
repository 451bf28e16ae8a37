// The turn bridge of the /v1 routes: a fresh engine and session per request, the request's
// messages replayed into it, and the engine's reports relayed as OaiEvents.
#include <iostream>

#include "vesk/bootstrap/bootstrap.h"
#include "vesk/model_catalog/catalog.h"
#include "vesk/provider/resolver/resolve.h"
#include "vesk/serve/core.h"
#include "vesk/serve/openai.h"
#include "vesk/util/rt/runtime.h"

namespace vesk::serve::openai {

std::string ChatMessage::text() const {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return {};
  std::string out;
  bool first = true;
  for (const nlohmann::json& part : content) {
    if (!part.is_object()) continue;
    auto it = part.find("text");
    if (it == part.end() || !it->is_string()) continue;
    if (!first) out += '\n';
    out += it->get_ref<const std::string&>();
    first = false;
  }
  return out;
}

bool known_model(const std::string& model) {
  if (model.empty() || model == "vesk") return true;
  if (model == core::core().config.config.provider.model) return true;
  return model_catalog::find(model).has_value();
}

namespace forward {

std::pair<std::uint64_t, std::uint64_t> drain(repl::EngineEventReceiver rx, OaiSender tx) {
  std::pair<std::uint64_t, std::uint64_t> usage{0, 0};
  // A send to a route that has gone away is dropped: the turn runs on regardless.
  while (auto ev = rx.recv()) {
    if (auto* d = ev->get_if<repl::EngineEvent::TextDelta>()) {
      (void)tx.send(OaiEvent{OaiEvent::Text{d->text}});
    } else if (auto* e = ev->get_if<repl::EngineEvent::StreamError>()) {
      (void)tx.send(OaiEvent{OaiEvent::Error{e->message}});
    } else if (auto* u = ev->get_if<repl::EngineEvent::UsageReport>()) {
      // Each round reports its own counts: the turn's usage is their sum.
      usage.first += u->input;
      usage.second += u->output;
    } else if (auto* p = ev->get_if<repl::EngineEvent::PermissionRequest>()) {
      // No person answers here: the model gets the refusal as the tool's result.
      (void)p->reply.send(permissions::PromptChoice::Deny);
    }
  }
  return usage;
}

}  // namespace forward

namespace turn {

void replay(session::Session& session, const std::vector<ChatMessage>& messages) {
  std::string pending_system;
  for (const ChatMessage& m : messages) {
    if (m.role == "system" || m.role == "developer") {
      pending_system += m.text();
      pending_system += '\n';
    } else if (m.role == "assistant") {
      session.push_assistant(m.text(), {});
    } else if (pending_system.empty()) {
      session.push_user(m.text());
    } else {
      session.push_user(pending_system + "\n" + m.text());
      pending_system.clear();
    }
  }
}

namespace {

void run_task(std::vector<ChatMessage> messages, std::optional<std::uint32_t> max_tokens,
              OaiSender tx) {
  core::ServeCore& c = core::core();
  const config::AppConfig& app = c.config.config;
  auto provider = provider::resolver::resolve_provider(app.provider.default_, app.provider.model,
                                                       false, std::cerr);
  if (!provider) {
    (void)tx.send(OaiEvent{OaiEvent::Error{provider.error().display()}});
    return;
  }
  const Cli no_options{};
  app::BootContext ctx = app::bootstrap(c.config, std::move(*provider), no_options);
  replay(ctx.session, messages);
  messages.clear();
  auto [etx, erx] = rt::unbounded_channel<repl::EngineEvent>();
  ctx.engine->set_ui_sender(std::move(etx));
  ctx.engine->set_unattended(true);
  auto forwarder = rt::spawn([erx = std::move(erx), ftx = tx]() mutable {
    return forward::drain(std::move(erx), std::move(ftx));
  });
  Result<void> result = ctx.engine->run_turn_capped(ctx.session, max_tokens);
  // The engine holds the only sender of its channel: without it the forwarder drains and ends.
  ctx.engine.reset();
  auto usage = forwarder.join();
  const auto [in, out] = usage ? *usage : std::pair<std::uint64_t, std::uint64_t>{0, 0};
  if (result) {
    (void)tx.send(OaiEvent{OaiEvent::Done{in, out}});
  } else {
    (void)tx.send(OaiEvent{OaiEvent::Error{result.error().display()}});
  }
}

}  // namespace

OaiReceiver run(std::vector<ChatMessage> messages, std::optional<std::uint32_t> max_tokens) {
  auto [tx, rx] = rt::unbounded_channel<OaiEvent>();
  rt::spawn([messages = std::move(messages), max_tokens, tx = std::move(tx)]() mutable {
    run_task(std::move(messages), max_tokens, std::move(tx));
  }).detach();
  return std::move(rx);
}

}  // namespace turn
}  // namespace vesk::serve::openai
