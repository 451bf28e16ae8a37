// Evaluation of the lazy graph, and the compile switch.
#pragma once

#include <vector>

#include "tensor/array.h"
#include "tensor/device.h"

namespace tensor {

// Computes the arrays (and the unevaluated arrays they depend on) in topological order on the
// calling thread. Calls are serialised process-wide. After a node runs it lets go of its inputs
// unless its outputs are tracers.
void eval(std::vector<array> outputs);
template <typename... Arrays>
requires(std::is_convertible_v<Arrays, array>&&...) void eval(Arrays&&... outputs) {
  eval(std::vector<array>{std::forward<Arrays>(outputs)...});
}

// Evaluation is synchronous here: async_eval evaluates at once and synchronize has nothing
// to wait for.
void async_eval(std::vector<array> outputs);
template <typename... Arrays>
requires(std::is_convertible_v<Arrays, array>&&...) void async_eval(Arrays&&... outputs) {
  async_eval(std::vector<array>{std::forward<Arrays>(outputs)...});
}
void synchronize();
void synchronize(Stream s);

// Graph compilation is not implemented: compile returns the function itself, and the switch
// only records the caller's wish.
template <typename F>
F compile(F fun, bool shapeless = false) {
  (void)shapeless;
  return fun;
}
void disable_compile();
void enable_compile();
bool compile_enabled();

}  // namespace tensor
