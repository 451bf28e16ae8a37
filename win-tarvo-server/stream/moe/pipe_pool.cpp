#include "win-tarvo-server/stream/moe/pipe_pool.h"

#include <algorithm>

namespace quon {
namespace {
constexpr uint64_t kSlotMask = 0xFF;
uint64_t generation_of(uint64_t t) { return t >> 8; }
}  // namespace

PipePool::PipePool(int32_t n, Task t) : task(std::move(t)) {
  n = std::clamp(n, 1, 16);
  workers.reserve(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) workers.emplace_back([this] { worker_loop(); });
}

PipePool::~PipePool() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stop = true;
  }
  wake.notify_all();
  for (auto& w : workers) w.join();
}

void PipePool::dispatch(int32_t l, const std::vector<int32_t>& ids) {
  const int32_t n = static_cast<int32_t>(std::min<size_t>(ids.size(), kMaxTasks));
  // Close the finished generation first: a worker still holding its last ticket must not claim
  // a slot of the new count under the old generation's ticket.
  const uint64_t gen = generation_of(ticket.load(std::memory_order_relaxed));
  ticket.store((gen << 8) | kSlotMask, std::memory_order_seq_cst);
  count.store(n, std::memory_order_relaxed);
  layer = l;
  for (int32_t i = 0; i < n; ++i) {
    experts[i] = ids[i];
    done[i].store(0, std::memory_order_relaxed);
  }
  // The release publishes count, layer and experts to the workers that read the new ticket.
  ticket.store((gen + 1) << 8, std::memory_order_release);
  { std::lock_guard<std::mutex> lock(mutex); }
  wake.notify_all();
}

int32_t PipePool::wait(int32_t slot) const {
  int32_t v;
  while ((v = done[slot].load(std::memory_order_acquire)) == 0) std::this_thread::yield();
  return v;
}

void PipePool::worker_loop() {
  uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex);
      wake.wait(lock, [&] {
        return stop || generation_of(ticket.load(std::memory_order_acquire)) != seen;
      });
      if (stop) return;
    }
    uint64_t t = ticket.load(std::memory_order_acquire);
    for (;;) {
      if (static_cast<int64_t>(t & kSlotMask) >= count.load(std::memory_order_relaxed)) break;
      if (!ticket.compare_exchange_weak(t, t + 1, std::memory_order_acq_rel,
                                        std::memory_order_acquire))
        continue;
      const int32_t slot = static_cast<int32_t>(t & kSlotMask);
      task(layer, experts[slot], slot);
      done[slot].store(1, std::memory_order_release);
      t = ticket.load(std::memory_order_acquire);
    }
    seen = generation_of(t);
  }
}

}  // namespace quon
