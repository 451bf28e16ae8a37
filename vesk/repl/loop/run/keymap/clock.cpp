/*
 * Answers the current instant from a replaceable source function, or from the steady clock while
 * that function is empty.
 */
#include "vesk/repl/loop/run/keymap/clock.h"

namespace vesk::repl::loop::run::keymap::clock {

namespace {
std::function<Instant()>& source() {
  static std::function<Instant()> s;
  return s;
}
}  // namespace

Instant now() {
  auto& s = source();
  return s ? s() : std::chrono::steady_clock::now();
}

ScopedClock::ScopedClock(std::function<Instant()> src) : previous_(std::move(source())) {
  source() = std::move(src);
}

// Guards must go in reverse order of creation, since each puts back what it found.
ScopedClock::~ScopedClock() { source() = std::move(previous_); }

}  // namespace vesk::repl::loop::run::keymap::clock
