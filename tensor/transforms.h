// Evaluation of the lazy graph, and the compile switch.
#pragma once

#include <cstdint>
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

// Timing of evaluation for profilers; none is installed by default, and then evaluation reads
// no clock. Calls come from the evaluating thread, under the evaluation lock.
class EvalObserver {
 public:
  virtual ~EvalObserver() = default;
  // After a node ran: its primitive's name, its inputs and outputs, and how long its kernel took.
  virtual void node(const char* name, const std::vector<array>& inputs,
                    const std::vector<array>& outputs, int64_t kernel_ns) = 0;
  // After an evaluation: the time spent ordering the graph, the whole call, and the nodes run.
  virtual void evaluated(int64_t walk_ns, int64_t total_ns, size_t nodes) = 0;
};
// Installs `observer` (nullptr removes it); returns the one installed before. The caller keeps
// it alive while installed and swaps it only between evaluations.
EvalObserver* set_eval_observer(EvalObserver* observer);

// Graph compilation is not implemented: compile returns the function itself, and the switch
// only records the caller's wish.
template <typename F>
F compile(F fun, bool shapeless = false) {
  (void)shapeless;
  return fun;
}
// Recomputation checkpoint: the function's intermediates would be recomputed during
// differentiation instead of kept. The framework does not differentiate, so the checkpointed
// function is the function itself, called on its argument list as it stands.
template <typename F>
F checkpoint(F fun) {
  return fun;
}
void disable_compile();
void enable_compile();
bool compile_enabled();

}  // namespace tensor
