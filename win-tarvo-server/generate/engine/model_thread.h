// The model-thread rule of engine steps: every array operation runs on the thread that claimed
// the framework's stream.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace quon {

// Calls that failed the check, process-wide.
std::atomic<uint64_t>& stream_affinity_violations();
// Throws std::runtime_error naming `step` when an owner is recorded and it is not the caller.
void check_model_thread(const std::string& step);

}  // namespace quon
