/*
 * Registers the image input toggle for the local engine and the OpenAI-compatible backend kinds.
 */
#include "vesk/settings_registry/controls/controls.h"
#include "vesk/settings_registry/def.h"

namespace vesk::settings_registry::controls {
namespace {

const def::ToggleDef kDef{
    .key = "vision_input",
    .section = "Vision",
    .label = "Image input",
    .states = {"Off", "Auto", "On"},
    .default_state = "Auto",
    .description =
        "Send attached images to vision-capable models (Auto = only when the backend advertises "
        "vision)",
    .env_var = "VESK_VISION_INPUT",
    .applies = def::engine_set_with_compat,
    .env_value = [](std::string_view state) -> std::optional<std::string> {
      // Passes the text on as stored, so Off is exported as a value instead of leaving the
      // variable unset.
      return std::string(state);
    },
};
const def::Registration kRegistration{kDef};

}  // namespace

bool linked_vision_input = true;

}  // namespace vesk::settings_registry::controls
