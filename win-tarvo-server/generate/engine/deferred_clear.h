// Clearing the framework's buffer cache after generation. After a batch drains, the clear waits
// a few synchronised steps so that buffers still in flight are not returned under the kernels.
#pragma once

#include <cstdint>

namespace quon {

void note_batch_drained();
// Counts one step down; true when this step ran the clear.
bool tick_generation_step();
void flush_deferred_cache_clear();
// Nothing when QETA_KEEP_CACHE is set (any value).
void drain_generate_cache();
int32_t deferred_clear_remaining();

namespace dcc {
void sync_and_clear();
}  // namespace dcc

}  // namespace quon
