/*
 * Turns environment strings into the two settings records. Each reader starts from the struct's
 * defaults and overwrites a field when its variable is present and acceptable. The lookup is a
 * parameter, so the same parsing runs on the process environment or on a substitute. The accessors
 * keep their result in function-local statics, so later changes to the environment have no effect.
 */
#include "win-tarvo-server/stream/moe/moe_config.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "win-tarvo-server/foundation/storage_dirs.h"

namespace quon {
namespace {

// getenv returns a non-const pointer, so its type does not match EnvLookup without this wrapper.
const char* process_env(const char* name) { return std::getenv(name); }

// An integer setting reads as its leading decimal digits with an optional sign; a value without
// digits reads as 0, which every caller below rejects or clamps.
int64_t leading_int(const char* v) { return std::strtoll(v, nullptr, 10); }

}  // namespace

MoeAsyncConfig read_moe_async_config(EnvLookup env) {
  MoeAsyncConfig c;
  c.pipe = env("QETA_MOE_PIPE") != nullptr;
  if (const char* v = env("QETA_MOE_PIPE_WORKERS")) {
    const int64_t n = leading_int(v);
    // Out-of-range values are ignored, not clamped: 17 leaves the default of 8.
    if (n >= 1 && n <= 16) c.pipe_workers = static_cast<int32_t>(n);
  }
  c.pilot = env("QETA_MOE_PILOT") != nullptr;
  if (const char* v = env("QETA_MOE_PILOT_K")) {
    const int64_t n = leading_int(v);
    if (n > 0 && n <= INT32_MAX) c.pilot_k = static_cast<int32_t>(n);
  }
  c.lookahead = env("QETA_MOE_LOOKA") != nullptr;
  return c;
}

MoePinConfig read_moe_pin_config(EnvLookup env) {
  MoePinConfig c;
  if (const char* v = env("QETA_MOE_AUTOPIN")) c.autopin = std::strcmp(v, "0") != 0;
  auto positive32 = [&](const char* name, int32_t& out) {
    if (const char* v = env(name)) {
      const int64_t n = leading_int(v);
      if (n > 0 && n <= INT32_MAX) out = static_cast<int32_t>(n);
    }
  };
  auto positive64 = [&](const char* name, int64_t& out) {
    if (const char* v = env(name)) {
      const int64_t n = leading_int(v);
      if (n > 0) out = n;
    }
  };
  positive32("QETA_MOE_PIN_BUDGET", c.pin_budget);
  if (const char* v = env("QETA_MOE_REPIN")) {
    const int64_t n = leading_int(v);
    // Clamped instead of rejected, since 0 is a valid setting that turns re-pinning off: -5 gives
    // 0.
    c.repin = n < 0 ? 0 : static_cast<int32_t>(n > INT32_MAX ? INT32_MAX : n);
  }
  positive32("QETA_MOE_REPIN_MAX", c.repin_max);
  positive64("QETA_MOE_MIN_HISTORY", c.min_history);
  positive64("QETA_MOE_FULL_CONF", c.full_conf);
  if (const char* v = env("QETA_MOE_USAGE")) {
    // A present but empty value is kept; the folder lookup runs only when the variable is absent.
    c.usage_path = v;
  } else {
    c.usage_path = xmem_subdir("moe");
  }
  return c;
}

const MoeAsyncConfig& moe_async_config() {
  static const MoeAsyncConfig cfg = read_moe_async_config(process_env);
  return cfg;
}

const MoePinConfig& moe_pin_config() {
  static const MoePinConfig cfg = read_moe_pin_config(process_env);
  return cfg;
}

}  // namespace quon
