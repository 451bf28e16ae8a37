// A single-producer, single-consumer ring of (layer, expert) prefetch hints. The producer never
// blocks: a full ring drops the newest hint. A background thread hands each hint, in order, to
// the callback.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

namespace quon {

class PilotRing {
 public:
  static constexpr uint32_t kSlots = 4096;
  using Callback = std::function<void(int32_t layer, int32_t expert)>;

  explicit PilotRing(Callback callback) : PilotRing(std::move(callback), 0) {}
  // Both counters start at `start`; the ring behaves the same from any start, which lets a test
  // watch the counters wrap.
  PilotRing(Callback callback, uint32_t start);
  // Delivers every waiting hint, then stops the consumer.
  ~PilotRing();
  PilotRing(const PilotRing&) = delete;
  PilotRing& operator=(const PilotRing&) = delete;

  // Producer side only. False when the ring was full and the hint was dropped.
  bool offer(int32_t layer, int32_t expert);
  // Producer side only: returns once every hint offered so far has been handed to the callback
  // and the callback has returned.
  void drain();

  uint64_t consumed_count() const { return consumed.load(std::memory_order_relaxed); }
  uint64_t dropped_count() const { return dropped.load(std::memory_order_relaxed); }

 private:
  struct Hint {
    int32_t layer = 0;
    int32_t expert = 0;
  };
  void consume_loop();

  std::array<Hint, kSlots> entries{};
  std::atomic<uint32_t> head{0};  // hints ever written; the producer's
  std::atomic<uint32_t> tail{0};  // hints ever consumed; the consumer's
  std::atomic<uint64_t> consumed{0};
  std::atomic<uint64_t> dropped{0};
  std::atomic<bool> stop{false};
  Callback callback;
  std::thread consumer;
};

}  // namespace quon
