// Toggle states for one model: its entry in `toggles_by_model`, else the global state.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "vesk/config/types.h"
#include "vesk/settings_registry/def.h"

namespace vesk::settings_registry::scoped {

struct ModelKey {
  std::string provider;
  std::string model;
};

std::string resolve_state_for_model(const config::AppConfig& config, const def::ToggleDef& def,
                                    const ModelKey& key);
// (key, state) for every toggle, in the order of def::all.
std::vector<std::pair<std::string, std::string>> resolve_all_for_model(
    const config::AppConfig& config, const ModelKey& key);

}  // namespace vesk::settings_registry::scoped
