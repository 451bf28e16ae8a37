// The model-thread check.
#include "win-tarvo-server/generate/engine/model_thread.h"

#include <stdexcept>

#include "win-tarvo-server/generate/state/stream_owner.h"

namespace quon {

// Counts and rejects engine steps that run off the thread recorded as stream owner.
std::atomic<uint64_t>& stream_affinity_violations() {
  static std::atomic<uint64_t> count{0};
  return count;
}

// An owner of 0 means none is recorded, and any thread passes. The count rises before the throw,
// so a caught exception is still counted.
void check_model_thread(const std::string& step) {
  const uint64_t owner = stream_owner_slot().load();
  if (owner == 0 || owner == current_thread_tag()) return;
  stream_affinity_violations().fetch_add(1);
  throw std::runtime_error("mlx-tarvo stream-affinity violation at '" + step +
                           "': MLX op ran off the stream-owning worker thread. MLX streams are "
                           "thread-local; dispatch this op via "
                           "InferenceWorker::submit()/submit_batch(). See PLAN12 10.87.");
}

}  // namespace quon
