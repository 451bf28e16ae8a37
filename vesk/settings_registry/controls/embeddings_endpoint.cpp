/*
 * Registers the Off/On toggle that exports QETA_EMBEDDINGS=1 for the local engine's backend kinds.
 */
#include "vesk/settings_registry/controls/controls.h"
#include "vesk/settings_registry/def.h"

namespace vesk::settings_registry::controls {
namespace {

const def::ToggleDef kDef{
    .key = "embeddings_endpoint",
    .section = "palvex",
    .label = "Embeddings endpoint",
    .states = {"Off", "On"},
    .default_state = "Off",
    .description =
        "Serve /v1/embeddings (pooled sentence vectors) from the mlx-tarvo engine (mlx_tarvo only)",
    .env_var = "QETA_EMBEDDINGS",
    .applies = def::engine_set,
    .env_value = def::on_as_one,
};
const def::Registration kRegistration{kDef};

}  // namespace

// Stays outside the unnamed namespace because link.cpp refers to it by an extern declaration.
bool linked_embeddings_endpoint = true;

}  // namespace vesk::settings_registry::controls
