// Model and provider switching and the identity the session shows and saves.
#include <fmt/format.h>

#include "vesk/catalog_services/services.h"
#include "vesk/config/save.h"
#include "vesk/engine/engine.h"
#include "vesk/provider/auto_route/routing.h"
#include "vesk/repl/loop/run/switching/switching.h"

namespace vesk::repl::loop::run::pending_drain::apply_model {

namespace {
// Changes the engine's model or provider and then brings the shown state, the session and the
// saved defaults in line with it. Both handlers check access first, ask the engine to switch,
// report the outcome and finish in identity::sync, which copies back what the engine now reports.
// Looking up a model id in the catalog decides which way the switch goes, and an id it lacks is
// left to the current provider. Separately, routing_apply picks a model from the latest user text
// while the engine is on the auto-route provider.
std::optional<ModelEntry> entry_for(const std::string& model_id) {
  for (const ModelEntry& e : model_catalog::catalog())
    if (e.model_id == model_id) return e;
  return std::nullopt;
}
}  // namespace

// Shown only if the engine has already seen cache hits; without them there is nothing to warn
// about.
void push_cache_warning(AppState& state, const Engine& engine) {
  if (engine.usage().had_cache_hits())
    state.toast("Model switch may invalidate prompt cache", kCacheWarningTicks);
}

namespace provider_access {
// Loads the provider's env file before looking for the key, since the key may come from there. The
// error is plain text, ready to be put into a toast.
std::expected<void, std::string> ensure_keyed_ready(const std::string& provider) {
  if (auto r = model_catalog::keyed::load_provider_env(provider); !r)
    return std::unexpected(r.error().display());
  if (model_catalog::keyed::provider_has_key(provider)) return {};
  return std::unexpected(fmt::format("{} API key missing after loading env file", provider));
}

// A provider with at least one local catalog entry passes without a key. The name may be either
// the catalog's provider name or its id, so both forms are compared.
std::expected<void, std::string> ensure_provider_ready(const std::string& provider) {
  for (const ModelEntry& e : model_catalog::catalog()) {
    if (e.local && (e.provider == provider || model_catalog::provider_id(e.provider) == provider))
      return {};
  }
  return ensure_keyed_ready(provider);
}
}  // namespace provider_access

namespace identity {
// Reads the identity back from the engine instead of trusting the request, so after a refused
// switch the state still names what is in use.
void sync(AppState& state, const Engine& engine, session::Session& session,
          const config::LoadedConfig& config, bool switched) {
  state.provider = engine.provider_name();
  state.model = engine.provider_model();
  vesk::session::metadata::stamp_provider_model(session, state.provider, state.model);
  // Defaults are written only after a real switch, so a refusal leaves the files alone. A failed
  // save is only reported; the switch itself stands.
  if (switched) {
    auto saved = config::save_defaults(config, state.provider, state.model,
                                       config::SaveScope::ProjectIfPresent);
    if (!saved)
      state.toast(fmt::format("Model set but not persisted: {}", saved.error().display()),
                  kRefusedTicks);
  }
  state.dirty = true;
}
}  // namespace identity

void handle_apply_model(AppState& state, Engine& engine, session::Session& session,
                        const config::LoadedConfig& config, const std::string& m) {
  // This id stands for starting detection and is no model, so it must be caught before the catalog
  // lookup and leaves without a sync.
  if (m == "__detect__") {
    start_detect(state);
    return;
  }
  const std::optional<ModelEntry> entry = entry_for(m);
  bool switched = false;
  // An id outside the catalog is not refused: the current provider is kept and simply told to use
  // it.
  if (!entry) {
    push_cache_warning(state, engine);
    engine.set_model(m);
    state.toast(fmt::format("Model set to: {}", m), kDoneTicks);
    switched = true;
  } else if (entry->local) {
    push_cache_warning(state, engine);
    // The local route reports its own success or failure in the history, so no toast is added
    // here.
    switched = local_route::apply(state, engine, *entry, m);
  } else if (const std::string pid = model_catalog::provider_id(entry->provider);
             pid == engine.provider_name()) {
    push_cache_warning(state, engine);
    engine.set_model(m);
    state.toast(fmt::format("Model set to: {}", m), kDoneTicks);
    switched = true;
  } else if (auto ready = provider_access::ensure_keyed_ready(entry->provider); !ready) {
    state.toast(fmt::format("Cannot switch to {}: {}", entry->provider, ready.error()),
                kRefusedTicks);
  } else if (auto r = engine.switch_provider(pid, m); !r) {
    state.toast(fmt::format("Provider switch failed: {}", r.error().display()), kRefusedTicks);
  } else {
    push_cache_warning(state, engine);
    state.toast(fmt::format("Switched to {} via {}", entry->display_name, pid), kDoneTicks);
    switched = true;
  }
  identity::sync(state, engine, session, config, switched);
}

// Keeps the current model id and asks the new provider for that same model.
void handle_apply_provider(AppState& state, Engine& engine, session::Session& session,
                           const config::LoadedConfig& config, const std::string& p) {
  const std::string m = engine.provider_model();
  bool switched = false;
  if (auto ready = provider_access::ensure_provider_ready(p); !ready) {
    state.toast(fmt::format("Cannot switch to {}: {}", p, ready.error()), kRefusedTicks);
  } else if (auto r = engine.switch_provider(p, m); !r) {
    state.toast(fmt::format("Provider switch failed: {}", r.error().display()), kRefusedTicks);
  } else {
    push_cache_warning(state, engine);
    state.toast(fmt::format("Switched to provider: {}", p), kDoneTicks);
    switched = true;
  }
  identity::sync(state, engine, session, config, switched);
}

}  // namespace vesk::repl::loop::run::pending_drain::apply_model

namespace vesk::repl::loop::run::routing_apply {

// Looks only at the newest user message and returns its first text block. If that message has
// none, the search ends there and older messages are not tried.
std::optional<std::string> last_user_text(const session::Session& session) {
  const auto& msgs = session.messages();
  for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
    if (it->role != "user") continue;
    for (const auto& block : it->content)
      if (auto* t = block.get_if<provider::ContentBlock::Text>()) return t->text;
    return std::nullopt;
  }
  return std::nullopt;
}

// Leaves the model alone unless the provider is auto-route, there is user text and the rules reach
// a decision.
void apply(engine::Engine& engine, const session::Session& session) {
  namespace routing = provider::auto_route::routing;
  if (engine.provider_name() != "auto-route") return;
  auto text = last_user_text(session);
  if (!text) return;
  auto decision = routing::decide(*text, routing::load_rules());
  if (!decision) return;
  engine.set_model(decision->model);
  // Recorded last because the decision is moved away here, after its model has been used.
  routing::record(std::move(*decision));
}

}  // namespace vesk::repl::loop::run::routing_apply
