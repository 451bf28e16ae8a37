// Evaluation of the lazy graph, and the compile switch.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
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
// --- gradients ---
// A function of a list of arrays to a list of arrays, the form the transforms below take.
using ArraysFn = std::function<std::vector<array>(const std::vector<array>&)>;
using ValueAndGradFn =
    std::function<std::pair<std::vector<array>, std::vector<array>>(const std::vector<array>&)>;

// Reverse-mode product: the outputs of fun at primals and the cotangents of the primals for
// the given output cotangents (one per output, each of its output's shape). Both lazy.
std::pair<std::vector<array>, std::vector<array>> vjp(const ArraysFn& fun,
                                                      const std::vector<array>& primals,
                                                      const std::vector<array>& cotangents);
std::pair<array, array> vjp(const std::function<array(const array&)>& fun, const array& primal,
                            const array& cotangent);

// The outputs of fun and the gradients of its first output (a scalar) with respect to the
// arguments in argnums, in that order. fun runs with its arguments as tracers: operations on
// them build the graph the backward pass walks, and evaluating inside fun keeps it. An
// argument the output does not depend on gets zeros of its shape.
ValueAndGradFn value_and_grad(const ArraysFn& fun, const std::vector<int>& argnums);
ValueAndGradFn value_and_grad(const ArraysFn& fun, int argnum = 0);
std::function<std::pair<array, array>(const array&)> value_and_grad(
    const std::function<array(const array&)>& fun);
// The gradients only.
ArraysFn grad(const ArraysFn& fun, const std::vector<int>& argnums);
ArraysFn grad(const ArraysFn& fun, int argnum = 0);
std::function<array(const array&)> grad(const std::function<array(const array&)>& fun);

// Identity whose gradient is zero.
array stop_gradient(const array& a, StreamOrDevice s = {});

// Recomputation checkpoint: under tracing, fun's outputs become one node that keeps only its
// inputs; the backward pass runs fun again on them (under tracing) to differentiate it, after
// the cotangents of its outputs exist. Outside tracing it is fun itself. fun sees untraced
// copies of its arguments in the forward pass and fresh tracers in the backward pass, so
// whatever it stores from its arguments is what it reads back during that call.
ArraysFn checkpoint(ArraysFn fun);

void disable_compile();
void enable_compile();
bool compile_enabled();

}  // namespace tensor
