// Registration of the hybrid mixture-of-experts architecture with the registry, before main
// runs. The server links this library whole so that these objects are kept.
#include "win-tarvo-server/arch/qwen35moe/calib_stats.h"
#include "win-tarvo-server/arch/qwen35moe/forward.h"
#include "win-tarvo-server/arch/qwen35moe/weight_check.h"
#include "win-tarvo-server/generate/arch_registry.h"
#include "win-tarvo-server/stream/prepare_weights.h"

namespace quon::qwen35moe {
namespace {

const bool kQwen35Moe = [] {
  ArchRegistry::instance().reg("Qwen3_5MoeForConditionalGeneration", &forward);
  arch_register_weight_check("Qwen3_5MoeForConditionalGeneration", &check_weights);
  add_model_load_hook(&calib_stats_model_loaded);
  return true;
}();

}  // namespace
}  // namespace quon::qwen35moe
