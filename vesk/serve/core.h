// The process-wide serve state: the configuration every turn boots from, the broadcast of
// finished event texts to the open event streams, the turns in flight and the prompt queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "vesk/config/load.h"
#include "vesk/util/rt/runtime.h"

namespace vesk::serve::core {

// A bounded ring of event texts with any number of readers. Publishing never waits on a
// reader; a reader more than `capacity` events behind loses the oldest it had not read.
class EventRing {
 public:
  explicit EventRing(std::size_t capacity) : capacity_(capacity) {}

  class Subscription {
   public:
    Subscription(Subscription&& other) noexcept : ring_(other.ring_), next_(other.next_) {
      other.ring_ = nullptr;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription();
    // The next event, waiting up to `timeout`; none when the time ran out or `stop` fired.
    std::optional<std::shared_ptr<const std::string>> recv_for(std::chrono::milliseconds timeout,
                                                               std::stop_token stop = {});

   private:
    friend class EventRing;
    Subscription(EventRing* ring, std::uint64_t next) : ring_(ring), next_(next) {}
    EventRing* ring_;
    std::uint64_t next_;  // sequence number of the next event this reader takes
  };

  // Only events published from now on reach the subscription.
  Subscription subscribe();
  // Without a subscriber the event is dropped.
  void publish(std::string text);
  std::size_t subscribers() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<std::shared_ptr<const std::string>> held_;
  std::uint64_t first_ = 0;  // sequence number of held_.front()
  std::size_t subscribers_ = 0;
  const std::size_t capacity_;
};

// A turn in flight: what cancels its task, and which of the turns ever started under its id
// it is.
struct InFlight {
  rt::AbortHandle abort;
  std::uint64_t serial = 0;
};

struct ServeCore {
  explicit ServeCore(config::LoadedConfig loaded) : config(std::move(loaded)) {}
  config::LoadedConfig config;
  EventRing events{256};
  std::mutex turns_mutex;
  std::map<std::string, InFlight> turns;
  std::uint64_t next_serial = 0;  // guarded by turns_mutex
  std::mutex queue_mutex;
  std::vector<std::string> queue;
};

// Fills the process-wide cell once; later calls change nothing.
void init(config::LoadedConfig loaded);
// The one state; ends the program with "serve core not initialized" before init().
ServeCore& core();
// Renders {"data":..,"request_id":..,"type":..} once and hands it to every open stream.
void emit(const std::string& request_id, const std::string& type, nlohmann::json data);
std::vector<std::string> queue_snapshot();
std::uint64_t turn_count();

}  // namespace vesk::serve::core
