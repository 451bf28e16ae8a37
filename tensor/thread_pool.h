// The framework's own thread pool: T-1 workers plus the caller, static chunking.
// QETA_ARRAY_THREADS sets T (default: the hardware concurrency).
#pragma once

#include <cstddef>
#include <cstdint>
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

// Timing of parallel sections for profilers: the section's wall time from the caller's view, and
// the longest and summed time its chunks ran. Off by default, and then no clock is read.
struct SectionTimes {
  int64_t wall_ns = 0;
  int64_t longest_chunk_ns = 0;
  int64_t chunk_ns_sum = 0;
  int chunks = 0;
};
using SectionObserver = void (*)(const SectionTimes&);
// Installs `fn` (nullptr removes it), called on the section's caller after each section that
// ran on the pool; returns the previous one.
SectionObserver set_section_observer(SectionObserver fn);

namespace detail {
// Rebuilds the pool with `threads` threads (tests and tools); 0 restores the default.
void set_thread_count(int threads);
}  // namespace detail

}  // namespace tensor
