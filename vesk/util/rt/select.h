// A wait over several sources at once (channels, finished tasks, stop tokens, deadlines), for
// loops that must react to whichever comes first.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <variant>
#include <vector>

#include "vesk/util/rt/channel.h"
#include "vesk/util/rt/runtime.h"
#include "vesk/util/rt/waitable.h"

namespace vesk::rt {

// Sources are added once and the Select is waited on as often as needed. A wait reports the
// lowest-numbered ready source and consumes nothing: the caller then takes the value (e.g.
// try_recv), which cannot fail for want of one because a Receiver has no other reader.
class Select {
 public:
  // Ready when a value is queued or the channel is closed.
  template <class T>
  std::size_t add(const Receiver<T>& rx) {
    return push(std::static_pointer_cast<detail::Waitable>(rx.core_));
  }
  // Ready when the task has finished.
  template <class T>
  std::size_t add(const TaskHandle<T>& task) {
    return push(std::static_pointer_cast<detail::Waitable>(task.state_));
  }
  // Ready once a stop is requested.
  std::size_t add(std::stop_token stop);
  // Ready from `deadline` on; change it with set_deadline (e.g. to an Interval's next tick).
  std::size_t add_deadline(Clock::time_point deadline);
  std::size_t add_timeout(std::chrono::nanoseconds timeout) {
    return add_deadline(deadline_after(timeout));
  }
  void set_deadline(std::size_t index, Clock::time_point deadline);

  // The lowest-numbered ready source, waiting as long as it takes.
  std::size_t wait();
  // As wait(), or nothing when `timeout` passes first.
  std::optional<std::size_t> wait_for(std::chrono::nanoseconds timeout);
  std::optional<std::size_t> wait_until(Clock::time_point deadline);
  // The lowest-numbered ready source without waiting.
  std::optional<std::size_t> poll();

 private:
  using Source =
      std::variant<std::shared_ptr<detail::Waitable>, std::stop_token, Clock::time_point>;
  std::size_t push(Source s);
  std::optional<std::size_t> first_ready() const;

  std::vector<Source> sources_;
};

}  // namespace vesk::rt
