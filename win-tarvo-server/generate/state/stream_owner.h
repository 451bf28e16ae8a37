// The model thread's claim on the array framework's stream: the worker's boot records its
// thread here, and engine steps compare the calling thread against it.
#pragma once

#include <atomic>
#include <cstdint>

namespace quon {

// 0 while no thread has claimed the stream (every check passes then).
std::atomic<uint64_t>& stream_owner_slot();
// A non-zero identifier of the calling thread, stable for its life.
uint64_t current_thread_tag();
// Records the calling thread as the owner.
void claim_stream_owner();

}  // namespace quon
