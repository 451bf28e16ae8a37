// Layer-boundary evaluation: the interval of the evaluation accounting, off while training.
#include "win-tarvo-server/generate/layer_eval.h"

#include "win-tarvo-server/accounting/eval_accounting.h"
#include "win-tarvo-server/generate/arch_flags.h"

namespace quon {

void eval_layer_boundary(::tensor::array& hidden, int32_t layer, int32_t num_layers) {
  int32_t every = eval_every_effective();
  if (every <= 0 || arch_train_moe_flag()) return;
  int64_t done = static_cast<int64_t>(layer) + 1;
  if (done >= num_layers || done % every != 0) return;
  eval_note(EvalReason::other);
  ::tensor::async_eval(hidden);
}

}  // namespace quon
