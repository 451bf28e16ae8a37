#include "vesk/settings_registry/bridge.h"

#include "vesk/provider/mlx/settings.h"
#include "vesk/settings_registry/def.h"

namespace vesk::settings_registry::bridge {

void set_if_unset(const std::string& name, const std::string& value) {
  provider::mlx::config::set_if_unset(name.c_str(), value);
}

void bridge(const config::AppConfig& config) {
  // The configured kind, not the variable that may override it later: the server this
  // process starts is chosen from the same text.
  const std::string& kind = config.mlx.backend;
  for (const def::ToggleDef* d : def::all()) {
    if (!d->applies(kind)) continue;
    if (auto value = d->env_value(def::resolve_state(config, *d))) set_if_unset(d->env_var, *value);
  }
}

}  // namespace vesk::settings_registry::bridge
