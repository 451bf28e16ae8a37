// Registration of Qwen 3.8 with the registry, before main runs. The server links this library
// whole so that these objects are kept.
#include <stdexcept>

#include "win-tarvo-server/arch/qwen38/forward.h"
#include "win-tarvo-server/arch/qwen38/seq_state.h"
#include "win-tarvo-server/arch/qwen38/weight_check.h"
#include "win-tarvo-server/generate/arch_registry.h"
#include "win-tarvo-server/stream/prepare_weights.h"

namespace quon::qwen38 {
namespace {

const ArchRegistrar kQwen38("Qwen3_8ForConditionalGeneration", &forward);
const ArchRegistrar kQwen38Moe("Qwen3_8MoeForConditionalGeneration", &qwen38moe::forward);

const bool kLoadTime = [] {
  arch_register_weight_check("Qwen3_8ForConditionalGeneration", &check_weights);
  // The MoE name is registered, but its forward cannot serve: refusing at load keeps the server
  // from reporting ready for a model on which every request would fail.
  arch_register_weight_check("Qwen3_8MoeForConditionalGeneration",
                             [](const WeightMap&, const ModelConfig&) {
                               throw std::runtime_error(
                                   "Qwen 3.8 MoE checkpoints are not supported");
                             });
  add_model_load_hook(&on_model_load);
  return true;
}();

}  // namespace
}  // namespace quon::qwen38
