// The installed lists and maps, and the queries. Lists are never freed: a reader keeps using
// the list it was handed after a reload replaced it, without holding any lock.
#include "vesk/model_catalog/catalog.h"

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "vesk/model_catalog/loader.h"
#include "vesk/model_files/roots/roots.h"
#include "vesk/util/text_case.h"

namespace vesk::model_catalog {
namespace {

// Everything ever installed, kept so that nothing handed out is freed.
struct Kept {
  // Guards additions to the three vectors. Readers don't need it, because they hold pointers to
  // the objects and never look into the vectors.
  std::mutex mutex;
  // Each list has its own allocation, so growth of the outer vector moves only the owning pointers
  // and the lists stay where they are.
  std::vector<std::unique_ptr<const std::vector<ModelEntry>>> lists;
  std::vector<std::unique_ptr<const ProviderMap>> maps;
  std::vector<std::unique_ptr<const KeyVarsMap>> vars;
};
Kept& kept() {
  // Never deleted, so the lists also outlive static destruction at exit.
  static auto* k = new Kept;
  return *k;
}
template <class T>
const T* keep(std::vector<std::unique_ptr<const T>>& into, T value) {
  auto p = std::make_unique<const T>(std::move(value));
  const T* raw = p.get();
  std::lock_guard lock(kept().mutex);
  into.push_back(std::move(p));
  return raw;
}
const std::vector<ModelEntry>* keep_list(std::vector<ModelEntry> list) {
  return keep(kept().lists, std::move(list));
}

// first_list is written only inside the call_once; whoever returns from ensure_loaded sees it set
// and may read it without a lock.
std::once_flag first_build;
const std::vector<ModelEntry>* first_list = nullptr;

// Null until the first install or reload; from then on this list hides first_list.
std::shared_mutex overlay_mutex;
const std::vector<ModelEntry>* overlay = nullptr;

std::shared_mutex maps_mutex;
const ProviderMap* provider_map = nullptr;
const KeyVarsMap* key_vars = nullptr;

void install_maps_once(ProviderMap providers, KeyVarsMap vars) {
  std::unique_lock lock(maps_mutex);
  // Only an empty slot is filled, so a provider map given to install before the first build
  // survives that build, while key_vars is still taken from it. The maps of later builds are
  // dropped.
  if (provider_map == nullptr) provider_map = keep(kept().maps, std::move(providers));
  if (key_vars == nullptr) key_vars = keep(kept().vars, std::move(vars));
}

const ModelEntry* first_with(std::string_view model_id) {
  for (const ModelEntry& e : catalog())
    if (e.model_id == model_id) return &e;
  return nullptr;
}

}  // namespace

void ensure_loaded() {
  std::call_once(first_build, [] {
    loader::Sources s = loader::build();
    install_maps_once(std::move(s.providers), std::move(s.key_vars));
    first_list = keep_list(std::move(s.entries));
  });
}

const std::vector<ModelEntry>& catalog() {
  {
    // The inner block releases the lock before ensure_loaded, so a slow first build does not hold
    // up an install.
    std::shared_lock lock(overlay_mutex);
    if (overlay != nullptr) return *overlay;
  }
  ensure_loaded();
  return *first_list;
}

void install(std::vector<ModelEntry> entries, std::map<std::string, std::string> providers) {
  // The list is stored before the overlay lock is taken, so readers wait only for a pointer swap.
  const auto* list = keep_list(std::move(entries));
  if (!providers.empty()) {
    // Copied into the map type with the transparent comparator, which lets provider_id look up a
    // string_view directly.
    const ProviderMap* map = keep(kept().maps, ProviderMap(providers.begin(), providers.end()));
    std::unique_lock lock(maps_mutex);
    provider_map = map;
  }
  std::unique_lock lock(overlay_mutex);
  overlay = list;
}

const KeyVarsMap& key_vars_map() {
  ensure_loaded();
  std::shared_lock lock(maps_mutex);
  return *key_vars;
}

namespace reload {
std::uint64_t reload() {
  // Must come before the build, which would otherwise work from the cached roots.
  roots::invalidate();
  loader::Sources s = loader::build();
  install_maps_once(std::move(s.providers), std::move(s.key_vars));
  const auto* list = keep_list(std::move(s.entries));
  std::unique_lock lock(overlay_mutex);
  overlay = list;
  return list->size();
}
}  // namespace reload

namespace query::filter {
std::vector<ModelEntry> filter(std::string_view query) {
  const std::vector<ModelEntry>& all = catalog();
  const std::string q = lower(query);
  if (q.empty()) return all;
  std::vector<ModelEntry> out;
  for (const ModelEntry& e : all) {
    if (lower(e.display_name).find(q) != std::string::npos ||
        lower(e.provider).find(q) != std::string::npos ||
        lower(e.model_id).find(q) != std::string::npos)
      out.push_back(e);
  }
  return out;
}
}  // namespace query::filter

std::string provider_id(std::string_view provider) {
  ensure_loaded();
  // The lock covers the pointer that install may swap; the id is returned as a copy.
  std::shared_lock lock(maps_mutex);
  if (auto it = provider_map->find(provider); it != provider_map->end()) return it->second;
  return "openrouter";
}

std::optional<ModelEntry> find(std::string_view model_id) {
  if (const ModelEntry* e = first_with(model_id)) return *e;
  return std::nullopt;
}

std::uint64_t ctx_window_for(std::string_view model_id) {
  ensure_loaded();
  const ModelEntry* e = first_with(model_id);
  // 0 stands both for an unknown model and for an entry without a known window.
  return e ? e->ctx_window : 0;
}

std::uint64_t request_max_tokens(std::string_view model_id, std::uint64_t requested) {
  ensure_loaded();
  const ModelEntry* e = first_with(model_id);
  // An unknown model leaves the request as it is. For a known one the smallest non-zero limit
  // wins: 8000 requested with max_output 4096 and a window of 32768 gives 4096.
  if (e == nullptr) return requested;
  std::uint64_t limit = requested;
  if (e->max_output > 0 && e->max_output < limit) limit = e->max_output;
  if (e->ctx_window > 0 && e->ctx_window < limit) limit = e->ctx_window;
  return limit;
}

std::string lower(std::string_view text) { return util::lower_full(text); }

}  // namespace vesk::model_catalog
