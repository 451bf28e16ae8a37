// The framework's own thread pool: T-1 workers plus the caller, static chunking.
// QETA_ARRAY_THREADS sets T (default: the hardware concurrency).
#pragma once

#include <cstddef>
#include <functional>

namespace tensor {

// Threads a parallel section uses, the caller included.
int thread_count();

// Runs fn(begin, end) over [0, n) split into at most thread_count() contiguous chunks of at
// least `grain` items. Chunk boundaries depend only on n, grain and the thread count, so a
// kernel that reduces within chunks gives the same bits every run. Calls made from inside a
// parallel section (or while another thread owns the pool) run inline. The first exception
// thrown by any chunk is rethrown here after all chunks finished.
void parallel_for(size_t n, size_t grain, const std::function<void(size_t, size_t)>& fn);

namespace detail {
// Rebuilds the pool with `threads` threads (tests and tools); 0 restores the default.
void set_thread_count(int threads);
}  // namespace detail

}  // namespace tensor
