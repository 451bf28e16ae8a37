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
#include <vector>

#include "vesk/model_catalog/catalog.h"
#include "vesk/util/error.h"

namespace vesk::model_catalog {

namespace query::filter {
// Entries, in catalogue order, whose display name, provider or model id contains the query,
// all in lower case; the empty query gives every entry.
std::vector<ModelEntry> filter(std::string_view query);
}  // namespace query::filter

namespace reload {
// What rebuilding the catalogue lists besides the scanned model folders. The session installs
// the builder of the provider lists; without one the entries installed so far stay, less the
// ones an earlier scan of the roots added.
using Builder = std::function<std::vector<ModelEntry>()>;
void set_builder(Builder builder);
// The models found in the enabled roots: every folder up to two levels down that holds a
// config.json, as a local entry of the provider "mlx-tarvo".
std::vector<ModelEntry> scan_roots();
// Drops the cached model-roots file, rebuilds and installs the list, answers its length.
std::uint64_t reload();
}  // namespace reload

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
namespace route_factory {
// The provider id that serves a local provider's models.
std::string factory(std::string_view provider);
}  // namespace route_factory
bool route_chose_mlx_tarvo(std::string_view provider);
}  // namespace local

namespace detect {
enum class Detected : std::uint8_t { NotTested, Works, Failed };
// Stored in `.vesk/detected.yaml` under the home directory as well as in memory.
void set_detected(std::string_view model_id, bool ok);
Detected is_detected(std::string_view model_id);
}  // namespace detect

}  // namespace vesk::model_catalog
