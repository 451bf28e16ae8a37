// Registration of the classic architecture names with the registry, before main runs. The
// server links this library whole so that these objects are kept.
#include "win-tarvo-server/arch/llama.h"
#include "win-tarvo-server/arch/qwen3dense.h"
#include "win-tarvo-server/generate/arch_registry.h"

namespace quon {
namespace {

const ArchRegistrar kLlama("LlamaForCausalLM", &llama::forward);
const ArchRegistrar kMistral("MistralForCausalLM", &llama::forward);
const ArchRegistrar kMixtral("MixtralForCausalLM", &llama::forward);

const bool kQwen3 = [] {
  ArchRegistry::instance().reg("Qwen3ForCausalLM", &qwen3dense::forward);
  return true;
}();

}  // namespace
}  // namespace quon
