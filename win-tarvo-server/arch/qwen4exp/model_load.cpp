/*
 * Ties Qwen4Exp's process-wide state to two engine events: a model load resets all of it, while a
 * weights release only clears the expert loader's map pointer.
 */
#include "win-tarvo-server/arch/qwen4exp/model_load.h"

#include "win-tarvo-server/arch/qwen4exp/moe_block.h"
#include "win-tarvo-server/arch/qwen4exp/seq_state.h"
#include "win-tarvo-server/arch/qwen4exp/shard_index.h"
#include "win-tarvo-server/stream/prepare_weights.h"

namespace quon::qwen4exp {

void install_model_load_hooks() {
  // Initialising a function-local static runs the lambda once, even when first callers race.
  static const bool installed = [] {
    add_model_load_hook(&on_model_load);
    add_weights_release_hook(&forget_expert_weights);
    return true;
  }();
  (void)installed;
}

void on_model_load() {
  clear_shard_tables();
  forget_snapshot_registration();
  reset_expert_cache();
}

}  // namespace quon::qwen4exp
