/*
 * Registers the tool projection toggle, which also applies to the OpenAI-compatible backend kinds.
 */
#include "vesk/settings_registry/controls/controls.h"
#include "vesk/settings_registry/def.h"

namespace vesk::settings_registry::controls {
namespace {

const def::ToggleDef kDef{
    .key = "tool_projection",
    .section = "Tools",
    .label = "Tool projection",
    .states = {"Off", "Auto", "On"},
    .default_state = "Auto",
    .description =
        "Capability-family tool projection for small local models (Auto = on local providers; On = "
        "forced everywhere; Off = existing depth+budget shaping)",
    .env_var = "VESK_TOOL_PROJECTION",
    .applies = def::engine_set_with_compat,
    .env_value = [](std::string_view state) -> std::optional<std::string> {
      // Each state is exported, Off included, and in its stored letter case: "ON" stays "ON", so
      // the reader has to cope with case.
      return std::string(state);
    },
};
const def::Registration kRegistration{kDef};

}  // namespace

bool linked_tool_projection = true;

}  // namespace vesk::settings_registry::controls
