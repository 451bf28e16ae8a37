/*
 * Registers the Off/On toggle that exports QETA_MOE_STREAM=1 for streaming experts from disk.
 */
#include "vesk/settings_registry/controls/controls.h"
#include "vesk/settings_registry/def.h"

namespace vesk::settings_registry::controls {
namespace {

// A stored text that is neither Off nor On resolves to Off, so a misspelling exports nothing.
const def::ToggleDef kDef{
    .key = "moe_expert_streaming",
    .section = "palvex",
    .label = "MoE expert streaming",
    .states = {"Off", "On"},
    .default_state = "Off",
    .description =
        "Stream routed MoE experts from disk via a per-layer LRU to run a model larger than RAM "
        "(mlx_tarvo only)",
    .env_var = "QETA_MOE_STREAM",
    .applies = def::engine_set,
    .env_value = def::on_as_one,
};
const def::Registration kRegistration{kDef};

}  // namespace

bool linked_moe_expert_streaming = true;

}  // namespace vesk::settings_registry::controls
