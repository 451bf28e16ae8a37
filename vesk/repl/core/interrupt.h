// The process-wide interrupt request: the front end's interrupt keys set it, the engine takes
// it with one atomic exchange.
#pragma once

#include <atomic>

namespace vesk::repl::input {

extern std::atomic<bool> INTERRUPT_REQUESTED;

// Sets the request; the interactive paths then cancel the running streams as well.
inline void request_interrupt() { INTERRUPT_REQUESTED.exchange(true); }
inline void clear_interrupt() { INTERRUPT_REQUESTED.exchange(false); }
// True when a request was pending; it is cleared by the same exchange.
inline bool take_interrupt() { return INTERRUPT_REQUESTED.exchange(false); }

}  // namespace vesk::repl::input
