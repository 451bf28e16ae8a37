// The catalogue services; see services.h.
#include "vesk/catalog_services/services.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "vesk/catalog_services/detect.h"
#include "vesk/catalog_services/env.h"
#include "vesk/model_catalog/loader.h"
#include "vesk/model_catalog/providers.h"
#include "vesk/model_files/formats/formats.h"
#include "vesk/model_files/roots/roots.h"
#include "vesk/provider/mlx/settings.h"
#include "vesk/util/env_lock.h"
#include "vesk/util/net.h"
#include "vesk/util/platform.h"

namespace vesk::model_catalog {
namespace {
namespace fs = std::filesystem;

// Answers questions about providers and local models, leaving file, cache and settings work to
// other modules. Keyed lookups fetch the provider's record, walk its variable names and let the
// caller's map win over the process environment. Local routing combines the engine pair of a
// display group with the MLX backend setting and a live port check, so its answer can change
// between two calls. The replaceable probe behind is_served is shared state guarded by a mutex.
fs::path dot_dir() {
  auto home = platform::home_dir();
  return (home ? *home : fs::path(".")) / ".vesk";
}

// An empty value counts as unset at both levels, so an empty entry in `env` falls through to the
// process environment instead of hiding it.
std::optional<std::string> lookup(std::string_view var, const keyed::EnvMap& env) {
  if (var.empty()) return std::nullopt;
  if (auto it = env.find(std::string(var)); it != env.end() && !it->second.empty())
    return it->second;
  if (auto v = util::env::get(std::string(var)); v && !v->empty()) return v;
  return std::nullopt;
}
}  // namespace

namespace keyed {
std::string env_path(std::string_view provider) {
  return (dot_dir() / "providers" / (std::string(provider) + ".env")).string();
}

Result<void> load_provider_env(std::string_view provider) {
  return env::load_provider_env(provider);
}

Result<EnvMap> read_provider_env(std::string_view provider) {
  auto vars = env::read_provider_env(provider);
  if (!vars) return fail(vars.error());
  return EnvMap(vars->begin(), vars->end());
}

bool provider_has_key(std::string_view provider, const EnvMap& env) {
  return !api_key(provider, env).empty();
}

std::string api_key(std::string_view provider, const EnvMap& env) {
  // An unknown provider gives the same empty string as a known one without a key; callers cannot
  // tell the two apart here.
  const CatalogProvider* p = provider_info(provider);
  if (!p) return {};
  // The order of key_vars is the priority, and each name is tried in both places before the next.
  // A first variable set only in the environment therefore beats a second one set in `env`.
  for (std::string_view var : p->key_vars) {
    if (auto v = lookup(var, env)) return *v;
  }
  return {};
}

Result<std::string> base_url(std::string_view provider, const EnvMap& env) {
  const CatalogProvider* p = provider_info(provider);
  // The default URL decides whether a provider has an API base at all: without one the call fails
  // even if its URL variable is set.
  if (!p || p->default_base_url.empty())
    return fail(Error::config("no API base URL for provider " + std::string(provider)));
  if (auto v = lookup(p->base_url_var, env)) return *v;
  return std::string(p->default_base_url);
}
}  // namespace keyed

namespace local {
namespace {
std::mutex probe_mutex;
ServedProbe& probe() {
  static ServedProbe p;
  return p;
}
}  // namespace

bool exists_on_disk(std::string_view model_id, const std::optional<std::string>& local_path) {
  return detect::disk::exists::exists_on_disk(model_id, local_path);
}

void set_served_probe(ServedProbe p) {
  std::lock_guard lock(probe_mutex);
  // Storing an empty function brings back the loader's own check in is_served.
  probe() = std::move(p);
}

bool is_served(std::string_view model_id) {
  {
    std::lock_guard lock(probe_mutex);
    // The probe runs with the lock held, so it must not call is_served or set_served_probe itself:
    // std::mutex is not recursive.
    if (probe()) return probe()(model_id);
  }
  return loader::is_served(model_id);
}

// A 500 ms connect to the inference server's fixed port; nothing is sent.
bool mlx_tarvo_up() {
  return util::net::loopback_connects_within(8765, std::chrono::milliseconds(500));
}

namespace {
bool backend_is_mlx_lm() {
  return provider::mlx::config::MlxSettings::resolve().backend ==
         provider::mlx::config::BackendKind::MlxLm;
}
}  // namespace

// The setting is tested first, so with mlx_lm selected no time goes into the connect attempt.
bool mlx_engine_active() { return backend_is_mlx_lm() || mlx_tarvo_up(); }

namespace route_factory {
std::string factory(std::string_view provider) {
  auto [primary, fallback] = formats::engines(formats::family_of_group(provider));
  // For the pair ("mlx", "lmstudio"), mlx_lm selected or the port answering gives "mlx"; otherwise
  // the result is "lmstudio".
  if (!fallback) return primary;
  if (backend_is_mlx_lm()) return primary;
  return mlx_tarvo_up() ? primary : *fallback;
}
}  // namespace route_factory

bool route_chose_mlx_tarvo(std::string_view provider) {
  auto [primary, fallback] = formats::engines(formats::family_of_group(provider));
  if (!fallback) return false;
  // Here factory() also returns the primary, but because of the setting and not the server, hence
  // false.
  if (backend_is_mlx_lm()) return false;
  return mlx_tarvo_up();
}

std::pair<std::string, std::string> route_local(std::string_view model_id,
                                                std::string_view provider) {
  return {route_factory::factory(provider), std::string(model_id)};
}
}  // namespace local

namespace detect {
void set_detected(std::string_view model_id, bool ok) { cache::store::set_detected(model_id, ok); }

Detected is_detected(std::string_view model_id) {
  auto v = cache::store::is_detected(model_id);
  if (!v) return Detected::NotTested;
  return *v ? Detected::Works : Detected::Failed;
}
}  // namespace detect

}  // namespace vesk::model_catalog
