/*
 * Registers the compression toggle, which names the chosen quantization in
 * QETA_WEIGHT_STREAM_COMPRESS.
 */
#include "vesk/settings_registry/controls/controls.h"
#include "vesk/settings_registry/def.h"

namespace vesk::settings_registry::controls {
namespace {

const def::ToggleDef kDef{
    .key = "weight_stream_compress",
    .section = "palvex",
    .label = "Weight stream compression",
    .states = {"None", "Int8", "NF4"},
    .default_state = "None",
    .description =
        "Read block-quant .qz shards and dequantize per layer to cut disk I/O (Int8 ~2x, NF4 ~4x); "
        "disables prefetch while active. Requires compressed shards (mlx_tarvo only)",
    .env_var = "QETA_WEIGHT_STREAM_COMPRESS",
    .applies = def::engine_set,
    .env_value = [](std::string_view state) -> std::optional<std::string> {
      const std::string s = def::ascii_lower(state);
      // The value goes out in lower case whatever the stored spelling, so "NF4" and "nf4" both
      // export "nf4". None, the default, exports nothing rather than the word "none".
      if (s == "int8" || s == "nf4") return s;
      return std::nullopt;
    },
};
const def::Registration kRegistration{kDef};

}  // namespace

bool linked_weight_stream_compress = true;

}  // namespace vesk::settings_registry::controls
