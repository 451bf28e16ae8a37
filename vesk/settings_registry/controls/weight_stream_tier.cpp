/*
 * Registers the toggle that picks where visited layers are kept while weights are streamed.
 */
#include "vesk/settings_registry/controls/controls.h"
#include "vesk/settings_registry/def.h"

namespace vesk::settings_registry::controls {
namespace {

const def::ToggleDef kDef{
    .key = "weight_stream_tier",
    .section = "palvex",
    .label = "Weight stream tier",
    .states = {"SSD", "RAM"},
    .default_state = "SSD",
    .description =
        "RAM keeps visited layers in a bounded host cache (skips disk re-reads at the cost of "
        "residency); SSD reloads each visit. Ignored when streaming is Off (mlx_tarvo only)",
    .env_var = "QETA_WEIGHT_STREAM_TIER",
    .applies = def::engine_set,
    .env_value = [](std::string_view state) -> std::optional<std::string> {
      const std::string s = def::ascii_lower(state);
      // Only RAM is written, as lower-case "ram". SSD is the default and shows up as an unset
      // variable, so a value exported beforehand still holds when SSD is chosen.
      if (s == "ram") return s;
      return std::nullopt;
    },
};
const def::Registration kRegistration{kDef};

}  // namespace

bool linked_weight_stream_tier = true;

}  // namespace vesk::settings_registry::controls
