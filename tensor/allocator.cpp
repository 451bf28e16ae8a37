// The CPU allocator: size-classed blocks, a bounded reuse cache and the memory counters.
#include "tensor/allocator.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tensor {
namespace {

size_t physical_memory() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long page = sysconf(_SC_PAGESIZE);
  // When the system gives no usable answer, the limit becomes the largest size_t, which in effect
  // means no ceiling.
  if (pages <= 0 || page <= 0) return SIZE_MAX;
  return static_cast<size_t>(pages) * static_cast<size_t>(page);
}

// Rounds a request up to its size class: 64-byte steps below 4 KiB, then eight classes per
// power of two (at most 12.5 % slack), so freed blocks are found again by exact class.
size_t size_class(size_t n) {
  // Rounds up to a multiple of 64: 100 becomes 128, while 4096 stays as it is.
  if (n <= 4096) return (n + 63) & ~size_t{63};
  size_t p = std::bit_floor(n);
  // The step never falls below 4096. For 100000 the power of two is 65536 and the step 8192,
  // giving 106496; for 5000 the step is 4096, giving 8192.
  size_t step = std::max<size_t>(p / 8, 4096);
  // Rounding up would overflow here, so the size is passed on unrounded.
  if (n > SIZE_MAX - step) return n;
  return (n + step - 1) / step * step;
}

class Allocator {
 public:
  static Allocator& instance() {
    static Allocator* a = new Allocator();  // outlives every static array
    return *a;
  }

  allocator::Buffer malloc(size_t nbytes) {
    // An empty request gets a buffer with a null pointer, which free() ignores, so it never
    // touches the counters.
    if (nbytes == 0) return {};
    size_t sz = size_class(nbytes);
    std::unique_lock lk(mu_);
    // The first test guards the subtraction in the second: external memory or a lowered limit can
    // leave `active_` above the limit, and the difference would wrap to a huge value.
    if (active_ > memory_limit_ || sz > memory_limit_ - active_) {
      release_cache_locked(0);
      throw std::runtime_error("[malloc] Attempting to allocate " + std::to_string(nbytes) +
                               " bytes which is greater than the memory limit of " +
                               std::to_string(memory_limit_) + " bytes (" +
                               std::to_string(active_) + " bytes in use).");
    }
    void* p = nullptr;
    auto it = cache_.find(sz);
    if (it != cache_.end() && !it->second.empty()) {
      // Takes the most recently freed block of exactly this class; its old contents are left in
      // place.
      p = it->second.back();
      it->second.pop_back();
      cache_bytes_ -= sz;
    } else {
      // Keep everything we hold (live + cached) under the ceiling.
      if (cache_bytes_ > memory_limit_ - active_ - sz) {
        // The limit check above ensures that neither subtraction wraps. With a limit of 100 MiB,
        // 60 in use and 10 requested, the cache is cut to at most 30.
        release_cache_locked(memory_limit_ - active_ - sz);
      }
      // The lock is dropped during the system allocation so that other threads need not wait for
      // it. `it` must not be used after this point, since another thread may erase its entry.
      lk.unlock();
      p = std::aligned_alloc(64, sz);
      lk.lock();
      if (p == nullptr) {
        release_cache_locked(0);
        throw std::runtime_error("[malloc] Unable to allocate " + std::to_string(nbytes) +
                                 " bytes.");
      }
    }
    // The rounded size is charged and also returned in the buffer. free() subtracts that same size
    // and uses it as the cache key, so callers must hand the buffer back unchanged.
    active_ += sz;
    peak_ = std::max(peak_, active_);
    return {p, sz};
  }

  void free(allocator::Buffer b) {
    if (b.ptr == nullptr) return;
    std::lock_guard lk(mu_);
    active_ -= b.size;
    // A block larger than the whole cache limit goes straight back to the system. For the rest,
    // this test keeps the subtraction below from wrapping: with a limit of 64 MiB and a block of
    // 8, the cache is first cut to at most 56.
    if (b.size <= cache_limit_) {
      if (cache_bytes_ + b.size > cache_limit_) release_cache_locked(cache_limit_ - b.size);
      cache_[b.size].push_back(b.ptr);
      cache_bytes_ += b.size;
    } else {
      std::free(b.ptr);
    }
  }

  // Counts memory obtained elsewhere. It is not checked against the limit here, but it leaves less
  // room for later malloc() calls.
  void add_external(size_t n) {
    std::lock_guard lk(mu_);
    active_ += n;
    peak_ = std::max(peak_, active_);
  }
  void remove_external(size_t n) {
    std::lock_guard lk(mu_);
    // Clamped so that removing more than is counted stops at zero instead of wrapping.
    active_ -= std::min(n, active_);
  }

  size_t active() {
    std::lock_guard lk(mu_);
    return active_;
  }
  size_t peak() {
    std::lock_guard lk(mu_);
    return peak_;
  }
  void reset_peak() {
    std::lock_guard lk(mu_);
    peak_ = active_;
  }
  size_t cache() {
    std::lock_guard lk(mu_);
    return cache_bytes_;
  }
  size_t set_memory_limit(size_t l) {
    std::lock_guard lk(mu_);
    // Only swaps the value and returns the old one; nothing is freed, and the next malloc()
    // measures against the new limit.
    return std::exchange(memory_limit_, l);
  }
  size_t memory_limit() {
    std::lock_guard lk(mu_);
    return memory_limit_;
  }
  size_t set_cache_limit(size_t l) {
    std::lock_guard lk(mu_);
    size_t prev = std::exchange(cache_limit_, l);
    // Trims at once, so a lowered limit takes effect without waiting for the next free().
    release_cache_locked(l);
    return prev;
  }
  void clear() {
    std::lock_guard lk(mu_);
    release_cache_locked(0);
  }
  size_t set_wired_limit(size_t l) {
    std::lock_guard lk(mu_);
    return std::exchange(wired_limit_, l);
  }

 private:
  // `cache_limit_` is initialised from `memory_limit_`, so `memory_limit_` must stay declared
  // first: members are initialised in declaration order.
  Allocator() : memory_limit_(physical_memory()), cache_limit_(memory_limit_) {}

  // Frees cached blocks, largest first, until the cache holds at most `keep` bytes.
  void release_cache_locked(size_t keep) {
    // The caller must hold `mu_`. The map is ordered by size, so its last entry is the largest
    // class, and empty lists met there are erased. With blocks of 8192, 4096 and 4096 and `keep`
    // at 10000, only the 8192 one is freed.
    while (cache_bytes_ > keep && !cache_.empty()) {
      auto it = std::prev(cache_.end());
      if (it->second.empty()) {
        cache_.erase(it);
        continue;
      }
      cache_bytes_ -= it->first;
      std::free(it->second.back());
      it->second.pop_back();
    }
  }

  std::mutex mu_;
  size_t active_ = 0;
  size_t peak_ = 0;
  // Equals the sum of the sizes of all blocks in `cache_`, so each push or pop there must adjust
  // it under the same lock.
  size_t cache_bytes_ = 0;
  size_t memory_limit_;
  size_t cache_limit_;
  size_t wired_limit_ = 0;
  // Freed blocks by size class; a class keeps its (possibly empty) list, so reusing a block
  // allocates nothing.
  std::map<size_t, std::vector<void*>> cache_;
};

}  // namespace

size_t get_active_memory() { return Allocator::instance().active(); }
size_t get_peak_memory() { return Allocator::instance().peak(); }
void reset_peak_memory() { Allocator::instance().reset_peak(); }
size_t get_cache_memory() { return Allocator::instance().cache(); }
size_t set_memory_limit(size_t limit) { return Allocator::instance().set_memory_limit(limit); }
size_t get_memory_limit() { return Allocator::instance().memory_limit(); }
size_t set_cache_limit(size_t limit) { return Allocator::instance().set_cache_limit(limit); }
void clear_cache() { Allocator::instance().clear(); }
size_t set_wired_limit(size_t limit) { return Allocator::instance().set_wired_limit(limit); }

namespace allocator {
Buffer malloc(size_t nbytes) { return Allocator::instance().malloc(nbytes); }
void free(Buffer buffer) { Allocator::instance().free(buffer); }
void add_external(size_t nbytes) { Allocator::instance().add_external(nbytes); }
void remove_external(size_t nbytes) { Allocator::instance().remove_external(nbytes); }
}  // namespace allocator

}  // namespace tensor
