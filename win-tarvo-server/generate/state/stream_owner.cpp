// Storage of the stream owner.
#include "win-tarvo-server/generate/state/stream_owner.h"

#include <pthread.h>

namespace quon {

std::atomic<uint64_t>& stream_owner_slot() {
  static std::atomic<uint64_t> slot{0};
  return slot;
}

uint64_t current_thread_tag() {
  // pthread_t is the address of the thread's control block here: never 0 for a live thread.
  return static_cast<uint64_t>(pthread_self());
}

void claim_stream_owner() { stream_owner_slot().store(current_thread_tag()); }

}  // namespace quon
