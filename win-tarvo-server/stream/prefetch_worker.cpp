// Background loads of the next weight group.
#include "win-tarvo-server/stream/prefetch_worker.h"

namespace quon {

PrefetchWorker::PrefetchWorker(ModelPersister& persister) : persister_(persister) {}

// The future of an asynchronous launch joins its thread when it is destroyed; its result or
// failure goes with it.
PrefetchWorker::~PrefetchWorker() = default;

void PrefetchWorker::prefetch(const std::string& group) {
  std::lock_guard lock(mutex_);
  if (group == pending_group_) return;
  if (pending_.valid()) pending_.get();  // a failure propagates; nothing new is started
  pending_group_ = group;
  pending_ =
      std::async(std::launch::async, [this, key = group] { return persister_.load_layer(key); });
}

bool PrefetchWorker::has_pending(const std::string& group) const {
  std::lock_guard lock(mutex_);
  return !pending_group_.empty() && pending_group_ == group && pending_.valid();
}

WeightMap PrefetchWorker::take(const std::string& group) {
  {
    std::lock_guard lock(mutex_);
    if (pending_group_ == group && pending_.valid()) {
      WeightMap weights = pending_.get();  // a failure propagates with pending_group_ kept
      pending_group_.clear();
      return weights;
    }
  }
  return persister_.load_layer(group);
}

}  // namespace quon
