// Storage of the interrupt request.
#include "vesk/console/interrupt.h"

#include "vesk/provider/stream_abort.h"

namespace vesk::repl::input {

std::atomic<bool> INTERRUPT_REQUESTED{false};

void request_interrupt() {
  INTERRUPT_REQUESTED.exchange(true);
  provider::stream_abort::abort();
}

void clear_interrupt() { INTERRUPT_REQUESTED.exchange(false); }

}  // namespace vesk::repl::input
