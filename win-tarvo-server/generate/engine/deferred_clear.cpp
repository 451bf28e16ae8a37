// The deferred buffer-cache clear.
#include "win-tarvo-server/generate/engine/deferred_clear.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "win-tarvo-server/foundation/mx.h"

namespace quon {
namespace {

constexpr int32_t kDrainSteps = 8;
// Steps left before the clear; 0 means none is pending.
int32_t g_remaining = 0;

// A failed synchronise is swallowed so that the clear after it still runs.
void sync_quietly() {
  try {
    mx::synchronize();
  } catch (const std::exception&) {
  }
}

}  // namespace

// A new drain restarts the countdown.
void note_batch_drained() { g_remaining = kDrainSteps; }

// After note_batch_drained, seven calls return false and the eighth clears and returns true.
bool tick_generation_step() {
  if (g_remaining <= 0) return false;
  if (--g_remaining == 0) {
    dcc::sync_and_clear();
    return true;
  }
  return false;
}

void flush_deferred_cache_clear() {
  while (g_remaining > 0) {
    sync_quietly();
    if (tick_generation_step()) break;
  }
}

void drain_generate_cache() {
  if (std::getenv("QETA_KEEP_CACHE") != nullptr) return;
  note_batch_drained();
  flush_deferred_cache_clear();
}

int32_t deferred_clear_remaining() { return g_remaining; }

namespace dcc {
void sync_and_clear() {
  sync_quietly();
  mx::clear_cache();
  // Also cancels a pending countdown when the clear is called directly.
  g_remaining = 0;
  std::fprintf(stderr, "[mlx-tarvo] deferred mx.clear_cache() after %d-step drain\n", kDrainSteps);
}
}  // namespace dcc

}  // namespace quon
