// The process-wide interrupt request: the front end's interrupt keys set it, the engine takes
// it with one atomic exchange.
#pragma once

#include <atomic>

namespace vesk::repl::input {

extern std::atomic<bool> INTERRUPT_REQUESTED;

// Sets the request, then cancels every model stream in flight so a waiting turn wakes at once.
void request_interrupt();
// Drops a pending request; the engine does so when its round loop starts.
void clear_interrupt();
// True when a request was pending; it is cleared by the same exchange.
inline bool take_interrupt() { return INTERRUPT_REQUESTED.exchange(false); }

}  // namespace vesk::repl::input
