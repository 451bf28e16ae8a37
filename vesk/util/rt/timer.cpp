// Stop-aware sleeps and the interval timer.
#include "vesk/util/rt/timer.h"

#include <condition_variable>
#include <mutex>

namespace vesk::rt {

// Nothing notifies the local condition variable, so only the stop token or the deadline ends the
// wait. True means the deadline passed with no stop requested.
bool sleep_until(Clock::time_point deadline, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  if (deadline == Clock::time_point::max()) {
    cv.wait(lock, stop, [] { return false; });
    return false;
  }
  // Only a stop can satisfy the predicate, so spurious wake-ups never end the sleep early.
  return !cv.wait_until(lock, stop, deadline, [] { return false; }) && !stop.stop_requested();
}

bool sleep_for(std::chrono::nanoseconds d, std::stop_token stop) {
  return sleep_until(deadline_after(d), std::move(stop));
}

// A zero or negative period becomes one nanosecond, because advance() divides by it.
Interval::Interval(std::chrono::nanoseconds period)
    : period_(std::chrono::duration_cast<Clock::duration>(
          period > std::chrono::nanoseconds::zero() ? period : std::chrono::nanoseconds(1))),
      next_(Clock::now() + period_) {}

bool Interval::tick(std::stop_token stop) {
  // On a stop next_ is left alone, so the same tick is still due.
  if (!sleep_until(next_, std::move(stop))) return false;
  advance();
  return true;
}

void Interval::advance() {
  const auto now = Clock::now();
  next_ += period_;
  if (next_ <= now) {
    // With a 20 ms period, next_ at 120 and now at 175, behind is 55 / 20 + 1 = 3 and next_
    // becomes 180. The + 1 keeps next_ strictly after now, even when the two are equal.
    const auto behind = (now - next_) / period_ + 1;
    next_ += behind * period_;
  }
}

}  // namespace vesk::rt
