/*
 * Registers the three-state toggle that switches prefix reuse across requests through
 * QETA_KV_REUSE.
 */
#include "vesk/settings_registry/controls/controls.h"
#include "vesk/settings_registry/def.h"

namespace vesk::settings_registry::controls {
namespace {

const def::ToggleDef kDef{
    .key = "cross_request_prefix_reuse",
    .section = "Cache",
    .label = "Cross-request prefix reuse",
    .states = {"Off", "Auto", "On"},
    .default_state = "Off",
    .description =
        "Reuse a prior request's KV/GDN state for a shared prompt prefix (mlx_tarvo only)",
    .env_var = "QETA_KV_REUSE",
    .applies = def::engine_set,
    .env_value = [](std::string_view state) -> std::optional<std::string> {
      const std::string s = def::ascii_lower(state);
      // Auto and On both become "1", so the reader of the variable cannot tell them apart; Off
      // exports nothing.
      if (s == "on" || s == "auto") return "1";
      return std::nullopt;
    },
};
const def::Registration kRegistration{kDef};

}  // namespace

bool linked_cache_prefix_reuse = true;

}  // namespace vesk::settings_registry::controls
