// Registration of Qwen4Exp with the registry, before main runs. The server links this library
// whole so that these objects are kept.
#include "win-tarvo-server/arch/qwen4exp/forward.h"
#include "win-tarvo-server/arch/qwen4exp/weight_check.h"
#include "win-tarvo-server/generate/arch_registry.h"

namespace quon::qwen4exp {
namespace {

const ArchRegistrar kQwen4Exp("Qwen4ExpForConditionalGeneration", &forward);

const bool kLoadTime = [] {
  arch_register_weight_check("Qwen4ExpForConditionalGeneration", &check_weights);
  return true;
}();

}  // namespace
}  // namespace quon::qwen4exp
