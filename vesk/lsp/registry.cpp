/*
 * Holds the latest diagnostics of each document in one process-wide store behind a mutex. The free
 * functions take the lock and normalise the URI before they touch the store, so writers and
 * readers must both go through them to meet on the same key.
 */
#include "vesk/lsp/registry.h"

#include "vesk/lsp/uri.h"

namespace vesk::lsp::registry {

void DiagnosticRegistry::store(const std::string& uri, std::vector<nlohmann::json> diagnostics) {
  if (diagnostics.size() > kPerDocument) diagnostics.resize(kPerDocument);
  auto [it, inserted] = by_uri_.try_emplace(uri);
  // The old list leaves the count before the new one enters: a total of 20 with 4 replaced by 7
  // becomes 23.
  if (!inserted) total_ -= it->second.size();
  total_ += diagnostics.size();
  it->second = std::move(diagnostics);
  // The loop has no increment because erase returns the next entry. An empty list adds nothing to
  // the total, yet its document still counts as held.
  for (auto victim = by_uri_.begin(); total_ > kTotal && victim != by_uri_.end();) {
    total_ -= victim->second.size();
    victim = by_uri_.erase(victim);
  }
}

std::vector<nlohmann::json> DiagnosticRegistry::latest(const std::string& uri) const {
  auto it = by_uri_.find(uri);
  return it == by_uri_.end() ? std::vector<nlohmann::json>{} : it->second;
}

Locked& registry() {
  static Locked r;
  return r;
}

void register_diagnostics(std::string_view uri, std::vector<nlohmann::json> diagnostics) {
  Locked& r = registry();
  std::lock_guard lock(r.mutex);
  r.value.store(normal_uri(uri), std::move(diagnostics));
}

std::vector<nlohmann::json> latest_diagnostics(std::string_view uri) {
  Locked& r = registry();
  std::lock_guard lock(r.mutex);
  return r.value.latest(normal_uri(uri));
}

bool holds_diagnostics(std::string_view uri) {
  Locked& r = registry();
  std::lock_guard lock(r.mutex);
  return r.value.holds(normal_uri(uri));
}

}  // namespace vesk::lsp::registry
