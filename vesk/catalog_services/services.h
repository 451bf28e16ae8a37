// Catalogue services of the interactive session: filtering, rebuilding after a change of the
// model roots, keyed providers and their environment files, local runtimes, and the store of
// detection results.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk/model_catalog/catalog.h"
#include "vesk/util/error.h"

namespace vesk::model_catalog {

namespace keyed {
using EnvMap = std::map<std::string, std::string>;
// `.vesk/providers/<provider>.env` under the home directory.
std::string env_path(std::string_view provider);
// Loads the provider's env file into the process environment when it exists.
Result<void> load_provider_env(std::string_view provider);
// The same file's assignments without touching the environment; empty when it does not exist.
Result<EnvMap> read_provider_env(std::string_view provider);
// A key variable of the provider is set and not empty (in `env` first, then the environment).
bool provider_has_key(std::string_view provider, const EnvMap& env = {});
// The first key variable that is set; empty when none.
std::string api_key(std::string_view provider, const EnvMap& env = {});
// The base URL variable when set, else the provider's default; an error for a provider without
// an API base.
Result<std::string> base_url(std::string_view provider, const EnvMap& env = {});
}  // namespace keyed

namespace local {
// A model id beginning with "/" is checked as a ".gguf" file or a model folder; otherwise the
// local path is.
bool exists_on_disk(std::string_view model_id, const std::optional<std::string>& local_path);
// Some local endpoint lists the model among those it serves.
bool is_served(std::string_view model_id);
// Tests and hosts replace the probe of the local endpoints.
using ServedProbe = std::function<bool(std::string_view)>;
void set_served_probe(ServedProbe probe);
// The local inference server accepts a connection on 127.0.0.1:8765 within 500 ms (nothing is
// sent), whatever address the backend settings name.
bool mlx_tarvo_up();
// The backend setting names the mlx_lm server, or the local inference server is up.
bool mlx_engine_active();
namespace route_factory {
// The provider factory for a display group: a family with a fallback takes its primary engine
// only while an engine of that family is selected (mlx_lm) or running (the inference server).
std::string factory(std::string_view provider);
}  // namespace route_factory
// The rule above picked the primary because the inference server answered.
bool route_chose_mlx_tarvo(std::string_view provider);
// (factory, model id) for a local model.
std::pair<std::string, std::string> route_local(std::string_view model_id,
                                                std::string_view provider);
}  // namespace local

namespace detect {
enum class Detected : std::uint8_t { NotTested, Works, Failed };
// Stored in `.vesk/detected.yaml` under the home directory as well as in memory.
void set_detected(std::string_view model_id, bool ok);
Detected is_detected(std::string_view model_id);
}  // namespace detect

}  // namespace vesk::model_catalog
