// Storage of the interrupt request.
#include "vesk/repl/core/interrupt.h"

namespace vesk::repl::input {

std::atomic<bool> INTERRUPT_REQUESTED{false};

}  // namespace vesk::repl::input
