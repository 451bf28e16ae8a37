#include "win-tarvo-server/stream/moe/pilot_ring.h"

#include <cerrno>
#include <ctime>

namespace quon {
namespace {

// 200 µs, resumed for the time left when a signal interrupts it.
void idle_sleep() {
  timespec left{0, 200 * 1000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace

PilotRing::PilotRing(Callback cb, uint32_t start) : head(start), tail(start), callback(std::move(cb)) {
  consumer = std::thread([this] { consume_loop(); });
}

PilotRing::~PilotRing() {
  stop.store(true, std::memory_order_release);
  if (consumer.joinable()) consumer.join();
}

bool PilotRing::offer(int32_t layer, int32_t expert) {
  const uint32_t h = head.load(std::memory_order_relaxed);
  const uint32_t t = tail.load(std::memory_order_acquire);
  if (h - t >= kSlots) {
    dropped.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  entries[h % kSlots] = Hint{layer, expert};
  head.store(h + 1, std::memory_order_release);
  return true;
}

void PilotRing::drain() {
  const uint32_t h = head.load(std::memory_order_relaxed);
  while (tail.load(std::memory_order_acquire) != h) idle_sleep();
}

void PilotRing::consume_loop() {
  for (;;) {
    uint32_t t = tail.load(std::memory_order_relaxed);
    while (t != head.load(std::memory_order_acquire)) {
      const Hint hint = entries[t % kSlots];
      callback(hint.layer, hint.expert);
      tail.store(++t, std::memory_order_release);
      consumed.fetch_add(1, std::memory_order_relaxed);
    }
    // The ring is looked at once more after the stop flag is seen, so a hint offered just before
    // the destructor ran is still delivered.
    if (stop.load(std::memory_order_acquire)) {
      if (t == head.load(std::memory_order_acquire)) return;
      continue;
    }
    idle_sleep();
  }
}

}  // namespace quon
