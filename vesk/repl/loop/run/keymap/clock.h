// The key map's time source: the monotonic clock, or a test's own. Double presses, paste
// bursts and the permission dialog's grace time all read it.
#pragma once

#include <chrono>
#include <functional>

namespace vesk::repl::loop::run::keymap::clock {

using Instant = std::chrono::steady_clock::time_point;

Instant now();

// Replaces the source until the returned guard goes; only for tests and benchmarks.
class ScopedClock {
 public:
  explicit ScopedClock(std::function<Instant()> source);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  std::function<Instant()> previous_;
};

}  // namespace vesk::repl::loop::run::keymap::clock
