// Background prefetch of the next weight group.
#include "win-tarvo-server/stream/prefetch_worker.h"

namespace quon {

PrefetchWorker::~PrefetchWorker() {
  pending_group_.clear();
  if (pending_.valid()) {
    try {
      (void)pending_.get();
    } catch (...) {
      // A load nobody asked for any more: its failure is dropped with it.
    }
  }
}

void PrefetchWorker::prefetch(const std::string& group) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (group == pending_group_) return;
  if (pending_.valid()) (void)pending_.get();  // a failure surfaces here; nothing new starts
  pending_group_ = group;
  ModelPersister& persister = persister_;
  pending_ = std::async(std::launch::async,
                        [&persister, key = group] { return persister.load_layer(key); });
}

bool PrefetchWorker::has_pending(const std::string& group) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !pending_group_.empty() && pending_group_ == group && pending_.valid();
}

WeightMap PrefetchWorker::take(const std::string& group) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (pending_group_ == group && pending_.valid()) {
    WeightMap weights = pending_.get();
    pending_group_.clear();
    return weights;
  }
  lock.unlock();
  return persister_.load_layer(group);
}

}  // namespace quon
