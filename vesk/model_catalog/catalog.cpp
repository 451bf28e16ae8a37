// The catalogue list behind a reader-writer lock. Until the catalogue files are read by a
// reload, the list built on first use is empty: no model is known, so nothing is capped.
#include "vesk/model_catalog/catalog.h"

#include <mutex>
#include <shared_mutex>

#include "vesk/model_catalog/providers.h"

namespace vesk::model_catalog {
namespace {
std::shared_mutex mutex;
std::vector<ModelEntry>& entries() {
  static std::vector<ModelEntry> list;
  return list;
}
std::map<std::string, std::string, std::less<>>& provider_map() {
  static std::map<std::string, std::string, std::less<>> map;
  return map;
}
}  // namespace

std::vector<ModelEntry> catalog() {
  std::shared_lock lock(mutex);
  return entries();
}

void install(std::vector<ModelEntry> list, std::map<std::string, std::string> providers) {
  std::unique_lock lock(mutex);
  entries() = std::move(list);
  provider_map() = {providers.begin(), providers.end()};
}

std::string provider_id(std::string_view provider) {
  {
    std::shared_lock lock(mutex);
    auto it = provider_map().find(provider);
    if (it != provider_map().end()) return it->second;
  }
  const CatalogProvider* p = provider_info(provider);
  return p ? std::string(p->id) : std::string("openrouter");
}

std::optional<ModelEntry> find(std::string_view model_id) {
  std::shared_lock lock(mutex);
  for (const auto& e : entries()) {
    if (e.model_id == model_id) return e;
  }
  return std::nullopt;
}

std::uint64_t ctx_window_for(std::string_view model_id) {
  auto e = find(model_id);
  return e ? e->ctx_window : 0;
}

std::uint64_t request_max_tokens(std::string_view model_id, std::uint64_t requested) {
  auto e = find(model_id);
  if (!e) return requested;
  std::uint64_t limit = requested;
  if (e->max_output > 0 && limit >= e->max_output) limit = e->max_output;
  if (e->ctx_window > 0 && limit >= e->ctx_window) limit = e->ctx_window;
  return limit;
}

}  // namespace vesk::model_catalog
