// Stream slots of the HTTP listener.
#include "win-tarvo-server/runtime/stream_slots.h"

#include "win-tarvo-server/runtime/server_run.h"

namespace quon {

StreamSlot& StreamSlot::operator=(StreamSlot&& other) noexcept {
  if (this != &other) {
    // The slot already held goes back first, or its count would never drop.
    release();
    owner_ = other.owner_;
    other.owner_ = nullptr;
  }
  return *this;
}

void StreamSlot::release() {
  if (owner_ == nullptr) return;
  owner_->give_back();
  // Clearing the owner makes a second release, or the destructor after one, do nothing.
  owner_ = nullptr;
}

StreamSlot StreamSlots::try_acquire() {
  std::lock_guard<std::mutex> lk(mutex_);
  // Test and increment share one lock, so two callers cannot both take the last slot.
  if (open_ >= capacity_) return StreamSlot();
  ++open_;
  return StreamSlot(this);
}

size_t StreamSlots::open() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return open_;
}

void StreamSlots::give_back() {
  std::lock_guard<std::mutex> lk(mutex_);
  if (open_ > 0) --open_;
}

StreamSlots& stream_slots() {
  // Never deleted, so a slot released during process exit still finds its owner.
  static StreamSlots* slots = new StreamSlots(kHttpWorkerThreads - kReservedHttpThreads);
  return *slots;
}

}  // namespace quon
