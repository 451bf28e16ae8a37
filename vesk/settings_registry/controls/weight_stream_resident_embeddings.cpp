/*
 * Registers the toggle that lets the embedding table be freed early during weight streaming.
 */
#include "vesk/settings_registry/controls/controls.h"
#include "vesk/settings_registry/def.h"

namespace vesk::settings_registry::controls {
namespace {

const def::ToggleDef kDef{
    .key = "weight_stream_resident_embeddings",
    .section = "palvex",
    .label = "Weight stream resident embeddings",
    .states = {"On", "Off"},
    .default_state = "On",
    .description =
        "Keep the embedding table resident for the whole streamed forward; Off frees it after the "
        "lookup to lower peak RSS (untied models only — tied rejects it) (mlx_tarvo only)",
    .env_var = "QETA_WEIGHT_STREAM_RESIDENT_EMBED",
    .applies = def::engine_set,
    .env_value = [](std::string_view state) -> std::optional<std::string> {
      const std::string s = def::ascii_lower(state);
      // The sense is reversed from the other Off/On toggles: On is the default and exports
      // nothing, while Off exports "0". Using on_as_one here would lose the Off choice.
      if (s == "off") return "0";
      return std::nullopt;
    },
};
const def::Registration kRegistration{kDef};

}  // namespace

bool linked_weight_stream_resident_embeddings = true;

}  // namespace vesk::settings_registry::controls
