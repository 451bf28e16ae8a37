// The catalogue list behind a reader-writer lock. Until the catalogue files are read by a
// reload, the list built on first use is empty: no model is known, so nothing is capped.
#include "vesk/model_catalog/catalog.h"

#include <mutex>
#include <shared_mutex>

namespace vesk::model_catalog {
namespace {
std::shared_mutex mutex;
std::vector<ModelEntry>& entries() {
  static std::vector<ModelEntry> list;
  return list;
}
}  // namespace

std::vector<ModelEntry> catalog() {
  std::shared_lock lock(mutex);
  return entries();
}

void install(std::vector<ModelEntry> list) {
  std::unique_lock lock(mutex);
  entries() = std::move(list);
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
