// Buffer allocator with active/peak/cache accounting, a hard ceiling and a reuse cache.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tensor {

// Bytes held by live buffers (including evaluated views into mapped weight files).
size_t get_active_memory();
// Highest active count since start or the last reset.
size_t get_peak_memory();
void reset_peak_memory();
// Bytes held by freed buffers kept for reuse.
size_t get_cache_memory();
// Hard ceiling on active bytes; an allocation past it empties the cache and throws
// std::runtime_error. Returns the previous limit.
size_t set_memory_limit(size_t limit);
size_t get_memory_limit();
// Most bytes the reuse cache may hold; 0 turns reuse off. Returns the previous limit.
size_t set_cache_limit(size_t limit);
void clear_cache();
// Stored only (nothing is pinned on this CPU build); returns the previous value.
size_t set_wired_limit(size_t limit);

namespace allocator {

struct Buffer {
  void* ptr = nullptr;
  size_t size = 0;  // the block's capacity in bytes (>= what was asked)
};

// 64-byte aligned; throws std::runtime_error past the memory limit or when the system refuses.
Buffer malloc(size_t nbytes);
void free(Buffer buffer);
// Accounts memory the allocator did not hand out but that arrays hold (mapped weights).
void add_external(size_t nbytes);
void remove_external(size_t nbytes);

}  // namespace allocator
}  // namespace tensor
