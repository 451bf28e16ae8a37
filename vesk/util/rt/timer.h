// Sleeps that end early when a stop token fires, and a fixed-rate interval.
#pragma once

#include <chrono>
#include <stop_token>

#include "vesk/util/rt/waitable.h"

namespace vesk::rt {

// Sleeps for `d`; returns false when `stop` fired first.
bool sleep_for(std::chrono::nanoseconds d, std::stop_token stop = {});
bool sleep_until(Clock::time_point deadline, std::stop_token stop = {});

// Ticks every `period`, the first one a period after construction. A tick that is late (the
// owner was busy) is taken at once and the missed ones are skipped, never delivered in a burst.
class Interval {
 public:
  explicit Interval(std::chrono::nanoseconds period);

  // When the next tick is due (for Select::add_deadline).
  Clock::time_point next() const { return next_; }
  // Sleeps until the next tick and schedules the one after; false when `stop` fired first.
  bool tick(std::stop_token stop = {});
  // Marks the due tick as taken (after a Select reported its deadline).
  void advance();

 private:
  Clock::duration period_;
  Clock::time_point next_;
};

}  // namespace vesk::rt
