/*
 * Registers the memory budget toggle, whose size labels are exported as byte counts.
 */
#include "vesk/settings_registry/controls/controls.h"
#include "vesk/settings_registry/def.h"

namespace vesk::settings_registry::controls {
namespace {

// Each size label needs an equal entry in kPresets; one listed only here would be accepted as a
// state yet export nothing.
const def::ToggleDef kDef{
    .key = "weight_stream_budget",
    .section = "palvex",
    .label = "Weight stream memory budget",
    .states = {"Auto", "4 GB", "8 GB", "16 GB", "24 GB", "32 GB", "48 GB", "64 GB", "96 GB"},
    .default_state = "Auto",
    .description =
        "Resident-memory cap deciding the Weight streaming Auto arm: stream only when the full "
        "model would exceed this. Auto leaves it unset, which always streams (mlx_tarvo only)",
    .env_var = "QETA_WEIGHT_STREAM_BUDGET",
    .applies = def::engine_set,
    .env_value = [](std::string_view state) -> std::optional<std::string> {
      // "16 gb" becomes "17179869184", while Auto has no preset and gives no value.
      return env_bytes_for(state);
    },
};
const def::Registration kRegistration{kDef};

}  // namespace

bool linked_weight_stream_budget = true;

}  // namespace vesk::settings_registry::controls
