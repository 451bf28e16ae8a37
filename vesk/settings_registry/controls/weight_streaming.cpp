/*
 * Registers the main weight streaming toggle, exported through QETA_WEIGHT_STREAM.
 */
#include "vesk/settings_registry/controls/controls.h"
#include "vesk/settings_registry/def.h"

namespace vesk::settings_registry::controls {
namespace {

const def::ToggleDef kDef{
    .key = "weight_streaming",
    .section = "palvex",
    .label = "Weight streaming",
    .states = {"Off", "Auto", "On"},
    .default_state = "Auto",
    .description =
        "Stream one decoder layer at a time from disk to run a model larger than RAM; Auto engages "
        "only over the memory budget. Memory solution, not a speed one (mlx_tarvo only)",
    .env_var = "QETA_WEIGHT_STREAM",
    .applies = def::engine_set,
    .env_value = [](std::string_view state) -> std::optional<std::string> {
      const std::string s = def::ascii_lower(state);
      // Auto and On stay distinct here, in lower case. Since Auto is the default, a config that
      // stores nothing still exports "auto" for the engine's backend kinds; Off gives no value.
      if (s == "on" || s == "auto") return s;
      return std::nullopt;
    },
};
const def::Registration kRegistration{kDef};

}  // namespace

bool linked_weight_streaming = true;

}  // namespace vesk::settings_registry::controls
