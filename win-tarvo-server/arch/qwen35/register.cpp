// Registration of the dense hybrid architecture with the registry, before main runs. The
// server links this library whole so that these objects are kept.
#include "win-tarvo-server/arch/qwen35/forward.h"
#include "win-tarvo-server/arch/qwen35/seq_state.h"
#include "win-tarvo-server/arch/qwen35/weight_check.h"
#include "win-tarvo-server/generate/arch_registry.h"
#include "win-tarvo-server/stream/prepare_weights.h"

namespace quon::qwen35 {
namespace {

const bool kQwen35 = [] {
  ArchRegistry::instance().reg("Qwen3_5ForConditionalGeneration", &forward);
  arch_register_weight_check("Qwen3_5ForConditionalGeneration", &check_weights);
  // Caches of one model are meaningless to the next: a load empties every sequence's state
  // (in place, so references to the states stay valid) and frees what it held.
  add_model_load_hook([] {
    for (auto& [id, state] : seq_state_map()) state = SeqState{};
  });
  return true;
}();

}  // namespace
}  // namespace quon::qwen35
