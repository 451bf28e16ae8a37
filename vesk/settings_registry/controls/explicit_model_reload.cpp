/*
 * Registers the Off/On toggle that exports QETA_RELOAD=1, which opens the server's reload route.
 */
#include "vesk/settings_registry/controls/controls.h"
#include "vesk/settings_registry/def.h"

namespace vesk::settings_registry::controls {
namespace {

// A stored "on" or "ON" gives "1"; Off gives no value, so the variable is left as it was.
const def::ToggleDef kDef{
    .key = "explicit_model_reload",
    .section = "palvex",
    .label = "Explicit model reload",
    .states = {"Off", "On"},
    .default_state = "Off",
    .description =
        "Enable explicit /models/reload + /unload routes on the live server (mlx_tarvo only)",
    .env_var = "QETA_RELOAD",
    .applies = def::engine_set,
    .env_value = def::on_as_one,
};
const def::Registration kRegistration{kDef};

}  // namespace

bool linked_explicit_model_reload = true;

}  // namespace vesk::settings_registry::controls
