// The wake-up plumbing shared by channels, task handles and Select: a source keeps a list of
// waiters and pokes each one when it may have become ready.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace vesk::rt {

using Clock = std::chrono::steady_clock;

// now + d without overflowing for huge durations (a "wait forever" passed as hours::max()).
inline Clock::time_point deadline_after(std::chrono::nanoseconds d) {
  const auto now = Clock::now();
  if (d <= std::chrono::nanoseconds::zero()) return now;
  if (d >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(d);
}

namespace detail {

// One waiting thread's flag. Sources set it under their own lock, so the lock order is always
// source first, then signal.
class Signal {
 public:
  void notify() {
    {
      std::lock_guard lock(mutex_);
      fired_ = true;
    }
    cv_.notify_all();
  }
  // Waits until notified or `deadline`; clears the flag. Returns false on time-out.
  bool wait_until(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    bool fired;
    if (deadline == Clock::time_point::max()) {
      cv_.wait(lock, [&] { return fired_; });
      fired = true;
    } else {
      fired = cv_.wait_until(lock, deadline, [&] { return fired_; });
    }
    fired_ = false;
    return fired;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool fired_ = false;
};

// Something Select can wait on. Implementations guard their state with their own mutex and
// call notify_waiters() (with that mutex held) whenever readiness may have changed.
class Waitable {
 public:
  virtual ~Waitable() = default;
  virtual bool ready() = 0;
  void subscribe(Signal* s) {
    std::lock_guard lock(waitable_mutex());
    waiters_.push_back(s);
  }
  void unsubscribe(Signal* s) {
    std::lock_guard lock(waitable_mutex());
    waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), s), waiters_.end());
  }

 protected:
  virtual std::mutex& waitable_mutex() = 0;
  // Caller holds waitable_mutex().
  void notify_waiters() {
    for (Signal* s : waiters_) s->notify();
  }

 private:
  std::vector<Signal*> waiters_;
};

}  // namespace detail
}  // namespace vesk::rt
