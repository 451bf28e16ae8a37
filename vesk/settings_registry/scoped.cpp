/*
 * Resolves toggle states for one provider and model: a valid entry in the per-model table wins,
 * and anything else is left to def::resolve_state.
 */
#include "vesk/settings_registry/scoped.h"

#include <fmt/format.h>

#include <algorithm>

namespace vesk::settings_registry::scoped {

std::string resolve_state_for_model(const config::AppConfig& config, const def::ToggleDef& def,
                                    const ModelKey& key) {
  // Table keys join the two parts with a slash, so provider "anthropic" and model "m" look up
  // "anthropic/m".
  auto table = config.toggles_by_model.find(fmt::format("{}/{}", key.provider, key.model));
  if (table != config.toggles_by_model.end()) {
    auto it = table->second.find(def.key);
    // The comparison ignores ASCII case, but the entry is returned as the config spells it, not as
    // def.states does.
    if (it != table->second.end() &&
        std::any_of(def.states.begin(), def.states.end(), [&](const std::string& s) {
          return def::equals_ignore_ascii_case(s, it->second);
        }))
      return it->second;
  }
  // An invalid per-model entry falls back to the global entry, not straight to the default.
  return def::resolve_state(config, def);
}

std::vector<std::pair<std::string, std::string>> resolve_all_for_model(
    const config::AppConfig& config, const ModelKey& key) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const def::ToggleDef* d : def::all())
    out.emplace_back(d->key, resolve_state_for_model(config, *d, key));
  return out;
}

}  // namespace vesk::settings_registry::scoped
