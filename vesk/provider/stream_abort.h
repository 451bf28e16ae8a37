// The process-wide registry of running stream tasks, through which an interrupt cancels every
// in-flight model request (and a background agent the requests of one of its turns).
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "vesk/util/rt/runtime.h"

namespace vesk::provider::stream_abort {

// Starts `task` detached on the runtime and registers its abort handle. The task gets the stop
// token that an abort fires; every wait inside it must honour the token.
void spawn(std::function<void(std::stop_token)> task);

// Files a handle in the global list, and under the current agent turn key when one is set.
void register_handle(const rt::AbortHandle& handle);

// Cancels every task in the global list and empties it.
void abort();

// The per-key side, used by the background agent worker (agent::abort).
void begin_key(const std::string& key);
void end_key();
void abort_key(const std::string& key);

// Files the handles of the streams this thread starts while it lives, so a caller that gives up
// on its own requests (an agent turn past its time limit) can cancel exactly those.
class ThreadStreams {
 public:
  ThreadStreams();
  ~ThreadStreams();
  ThreadStreams(const ThreadStreams&) = delete;
  ThreadStreams& operator=(const ThreadStreams&) = delete;
  void abort_all();

 private:
  friend void register_handle(const rt::AbortHandle& handle);
  ThreadStreams* previous_;
  std::mutex mutex_;
  std::vector<rt::AbortHandle> handles_;
};

// For tests: how many handles the global list holds.
std::size_t global_count();

}  // namespace vesk::provider::stream_abort
