/*
 * Registers the Off/On toggle that exports QETA_WEIGHT_STREAM_PREFETCH=1.
 */
#include "vesk/settings_registry/controls/controls.h"
#include "vesk/settings_registry/def.h"

namespace vesk::settings_registry::controls {
namespace {

// The conflicts with compression and with streaming Off are not checked here: the variable is
// exported from this toggle's state alone, whatever the other two hold.
const def::ToggleDef kDef{
    .key = "weight_stream_prefetch",
    .section = "palvex",
    .label = "Weight stream prefetch",
    .states = {"Off", "On"},
    .default_state = "Off",
    .description =
        "Overlap the next layer's disk read with the current layer's compute while weight "
        "streaming; ignored under compression and when streaming is Off (mlx_tarvo only)",
    .env_var = "QETA_WEIGHT_STREAM_PREFETCH",
    .applies = def::engine_set,
    .env_value = def::on_as_one,
};
const def::Registration kRegistration{kDef};

}  // namespace

bool linked_weight_stream_prefetch = true;

}  // namespace vesk::settings_registry::controls
