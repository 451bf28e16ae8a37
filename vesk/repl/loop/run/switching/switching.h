// Carrying out a chosen model or provider: the checks that the provider can be used, the
// engine switch, the local server's reload, the identity shown and saved, the background model
// detection, and the per-turn model choice of automatic routing. The main loop's pending
// actions call these.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "vesk/config/load.h"
#include "vesk/model_catalog/catalog.h"
#include "vesk/repl/state/app_state.h"
#include "vesk/session/session.h"

namespace vesk::engine {
class Engine;
}

namespace vesk::repl::loop::run::pending_drain::apply_model {

using engine::Engine;
using model_catalog::ModelEntry;

inline constexpr std::uint8_t kDoneTicks = 40;
inline constexpr std::uint8_t kRefusedTicks = 60;
inline constexpr std::uint8_t kCacheWarningTicks = 80;

void handle_apply_model(AppState& state, Engine& engine, session::Session& session,
                        const config::LoadedConfig& config, const std::string& model_id);
void handle_apply_provider(AppState& state, Engine& engine, session::Session& session,
                           const config::LoadedConfig& config, const std::string& provider_id);

namespace identity {
// Copies the engine's provider and model into the chrome and the session's metadata. Only a
// switch that was made (`switched`) saves them as the defaults: a refused or failed one must
// not rewrite a configuration file whose content would not change.
void sync(AppState& state, const Engine& engine, session::Session& session,
          const config::LoadedConfig& config, bool switched);
}  // namespace identity

void push_cache_warning(AppState& state, const Engine& engine);

namespace provider_access {
std::expected<void, std::string> ensure_provider_ready(const std::string& provider);
std::expected<void, std::string> ensure_keyed_ready(const std::string& provider);
}  // namespace provider_access

namespace local_route {
// True when the engine now runs the entry's model on its local route.
bool apply(AppState& state, Engine& engine, const ModelEntry& entry, const std::string& model_id);
namespace readiness {
bool allow(AppState& state, const ModelEntry& entry, const std::string& model_id,
           const std::string& route, bool server);
std::string mlx_reload_target(const ModelEntry& entry, const std::string& model_id);
// Asks the local inference server at `default_base_url` to load `target`.
std::expected<void, std::string> try_mlx_reload(const std::string& target);
std::expected<void, std::string> try_mlx_reload(const std::string& target,
                                                const std::string& base_url);
// The reload outcome of what `curl -w "\n%{http_code}"` printed.
std::expected<void, std::string> reload_outcome(std::string_view out);
// The arguments `curl` is run with.
std::vector<std::string> curl_args(const std::string& base_url, const std::string& target);
}  // namespace readiness
}  // namespace local_route

void start_detect(AppState& state);

}  // namespace vesk::repl::loop::run::pending_drain::apply_model

namespace vesk::repl::loop::run::model_detection {
// Catalogue entries in order, without "Ollama", "Auto-Route" and the "__detect__" entry.
std::vector<model_catalog::ModelEntry> detectable_entries();
// Starts the detached detection task over `detectable_entries`.
void start(EngineEventSender tx);
// The task's body, one test after another, reporting through `tx`.
void run(std::vector<model_catalog::ModelEntry> entries, EngineEventSender tx);
// One test: a one-token chat request for keyed providers, else whether a local runtime serves
// the model.
bool test_entry(const model_catalog::ModelEntry& entry);
// The test request's JSON body.
std::string test_body(const std::string& model_id);
}  // namespace vesk::repl::loop::run::model_detection

namespace vesk::repl::loop::run::routing_apply {
// The first text block of the last user message; none when that message has no text.
std::optional<std::string> last_user_text(const session::Session& session);
// With the automatic-routing provider, sets the model that the routing rules choose for the
// last prompt and records the decision; with any other provider nothing happens.
void apply(engine::Engine& engine, const session::Session& session);
}  // namespace vesk::repl::loop::run::routing_apply

namespace vesk::repl::loop::run::pending_drain::open_pickers {
// The model picker's opener: a fresh state with the running model as the current one, in
// place of an open picker.
void open_model_picker(AppState& state, const engine::Engine& engine);
// The provider picker's opener, the running provider preselected.
void open_provider_picker(AppState& state, const engine::Engine& engine);
}  // namespace vesk::repl::loop::run::pending_drain::open_pickers
