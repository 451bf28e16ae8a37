// Process-wide settings of the expert I/O helpers and of expert pinning, read from the
// environment once, at the first call of each accessor.
#pragma once

#include <cstdint>
#include <string>

namespace quon {

struct MoeAsyncConfig {
  bool pipe = false;         // QETA_MOE_PIPE present: use the expert I/O worker pool
  int32_t pipe_workers = 8;  // QETA_MOE_PIPE_WORKERS, 1 to 16
  bool pilot = false;        // QETA_MOE_PILOT present: next-layer prefetch hints
  int32_t pilot_k = 8;       // QETA_MOE_PILOT_K, hint width, at least 1
  bool lookahead = false;    // QETA_MOE_LOOKA present: router-lookahead recall statistics
};
const MoeAsyncConfig& moe_async_config();

struct MoePinConfig {
  bool autopin = true;           // QETA_MOE_AUTOPIN unless exactly "0"
  int32_t pin_budget = 16;       // QETA_MOE_PIN_BUDGET, above 0
  int32_t repin = 0;             // QETA_MOE_REPIN, 0 or more; re-pinning when above 0
  int32_t repin_max = 4;         // QETA_MOE_REPIN_MAX, above 0
  int64_t min_history = 5000;    // QETA_MOE_MIN_HISTORY, above 0
  int64_t full_conf = 200000;    // QETA_MOE_FULL_CONF, above 0
  std::string usage_path;        // QETA_MOE_USAGE as given, else the "moe" extended-memory folder
};
const MoePinConfig& moe_pin_config();

// The records as the given environment lookup describes them; the accessors above call these
// once with the process environment.
using EnvLookup = const char* (*)(const char* name);
MoeAsyncConfig read_moe_async_config(EnvLookup env);
MoePinConfig read_moe_pin_config(EnvLookup env);

}  // namespace quon
