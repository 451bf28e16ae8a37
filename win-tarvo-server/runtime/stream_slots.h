// A cap on streamed replies: each holds an HTTP worker thread for as long as it streams, so they
// are kept below the pool size and the status and model-list routes always find a free thread.
#pragma once

#include <cstddef>
#include <mutex>

namespace quon {

class StreamSlots;

// Held for the life of one stream; empty when every slot was taken (answer 503 then).
class StreamSlot {
 public:
  StreamSlot() = default;
  explicit StreamSlot(StreamSlots* owner) : owner_(owner) {}
  StreamSlot(StreamSlot&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
  StreamSlot& operator=(StreamSlot&& other) noexcept;
  StreamSlot(const StreamSlot&) = delete;
  StreamSlot& operator=(const StreamSlot&) = delete;
  ~StreamSlot() { release(); }

  explicit operator bool() const { return owner_ != nullptr; }
  void release();

 private:
  StreamSlots* owner_ = nullptr;
};

class StreamSlots {
 public:
  explicit StreamSlots(size_t capacity) : capacity_(capacity) {}
  // Never waits.
  StreamSlot try_acquire();
  size_t open() const;
  size_t capacity() const { return capacity_; }

 private:
  friend class StreamSlot;
  void give_back();

  const size_t capacity_;
  mutable std::mutex mutex_;
  size_t open_ = 0;
};

// The process-wide cap: the HTTP pool size less the threads kept for the polled routes.
StreamSlots& stream_slots();

}  // namespace quon
