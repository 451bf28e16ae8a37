/*
 * Registers the Off/On toggle that exports QETA_KV_TIER=1 for spilling evicted KV state.
 */
#include "vesk/settings_registry/controls/controls.h"
#include "vesk/settings_registry/def.h"

namespace vesk::settings_registry::controls {
namespace {

const def::ToggleDef kDef{
    .key = "tiered_kv_storage",
    .section = "Cache",
    .label = "Tiered KV storage",
    .states = {"Off", "On"},
    .default_state = "Off",
    .description = "Spill evicted KV down GPU->host->disk instead of dropping it (mlx_tarvo only)",
    .env_var = "QETA_KV_TIER",
    .applies = def::engine_set,
    .env_value = def::on_as_one,
};
// The registry keeps the address of kDef, not a copy, so the record needs static storage.
const def::Registration kRegistration{kDef};

}  // namespace

bool linked_tiered_kv_storage = true;

}  // namespace vesk::settings_registry::controls
