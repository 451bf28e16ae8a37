// Loads one named weight group in the background while a streamed forward pass computes the
// previous one: at most one background load per worker, awaited before the next starts.
#pragma once

#include <future>
#include <mutex>
#include <string>

#include "win-tarvo-server/stream/persister.h"

namespace quon {

class PrefetchWorker {
 public:
  explicit PrefetchWorker(ModelPersister& persister) : persister_(persister) {}
  // Waits for a load still running and drops its result, failure included.
  ~PrefetchWorker();
  PrefetchWorker(const PrefetchWorker&) = delete;
  PrefetchWorker& operator=(const PrefetchWorker&) = delete;

  // Starts loading `group` on a new thread unless it is already the pending one. A load of
  // another group still running is waited for first and its result dropped; its failure is
  // raised here and nothing new is started.
  void prefetch(const std::string& group);
  // The group is the one being loaded in the background. Does not wait for it.
  bool has_pending(const std::string& group) const;
  // The background result when `group` is the pending one (its failure is raised once), else a
  // load on the calling thread that leaves any other background load running.
  WeightMap take(const std::string& group);

 private:
  ModelPersister& persister_;
  mutable std::mutex mutex_;
  std::future<WeightMap> pending_;
  std::string pending_group_;
};

}  // namespace quon
