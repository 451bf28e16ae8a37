// Loads the weight group a streamed forward pass will need next on a background thread, one
// group at a time.
#pragma once

#include <future>
#include <mutex>
#include <string>

#include "win-tarvo-server/stream/persister.h"
#include "win-tarvo-server/stream/stream_settings.h"

namespace quon {

// One background load at most; a prefetch of another group first waits for the one running.
// The persister must allow a load on another thread while the caller goes on (a tiered
// persister must not be called meanwhile).
class PrefetchWorker {
 public:
  explicit PrefetchWorker(ModelPersister& persister);
  // Waits for a background load still running and drops its result, failure included.
  ~PrefetchWorker();
  PrefetchWorker(const PrefetchWorker&) = delete;
  PrefetchWorker& operator=(const PrefetchWorker&) = delete;

  // Starts loading `group` unless it is the pending group. A pending load of another group is
  // awaited first and its result dropped; its failure is raised here and nothing new starts.
  void prefetch(const std::string& group);
  // A background load of `group` was started and not yet taken; does not wait for it.
  bool has_pending(const std::string& group) const;
  // The pending group's background result (waited for, moved out; its failure raised here), or
  // a load on the calling thread for any other group, leaving a pending load running.
  WeightMap take(const std::string& group);

 private:
  ModelPersister& persister_;
  mutable std::mutex mutex_;
  std::future<WeightMap> pending_;
  std::string pending_group_;
};

}  // namespace quon
