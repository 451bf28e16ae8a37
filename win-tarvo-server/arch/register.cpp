// Registration of the classic architecture names with the registry, before main runs. The
// server links this library whole so that these objects are kept.
#include "win-tarvo-server/arch/deepseek2.h"
#include "win-tarvo-server/arch/llama.h"
#include "win-tarvo-server/arch/qwen3dense.h"
#include "win-tarvo-server/arch/qwen3moe.h"
#include "win-tarvo-server/arch/weight_check.h"
#include "win-tarvo-server/generate/arch_registry.h"
#include "win-tarvo-server/stream/prepare_weights.h"

namespace quon {
namespace {

const ArchRegistrar kLlama("LlamaForCausalLM", &llama::forward);
const ArchRegistrar kMistral("MistralForCausalLM", &llama::forward);
const ArchRegistrar kMixtral("MixtralForCausalLM", &llama::forward);

const bool kQwen3 = [] {
  ArchRegistry::instance().reg("Qwen3ForCausalLM", &qwen3dense::forward);
  return true;
}();
const ArchRegistrar kQwen3Moe("Qwen3MoeForCausalLM", &qwen3moe::forward);
const bool kDeepseek2 = [] {
  ArchRegistry::instance().reg("DeepseekV2ForCausalLM", &deepseek2::forward);
  return true;
}();

// Experts and dense key-value matrices of one model must never be used for another.
const bool kExpertCacheReset = [] {
  add_model_load_hook(&qwen3moe::clear_expert_cache);
  add_model_load_hook(&deepseek2::clear_kv_b_cache);
  return true;
}();

// What each forward reads, checked when a model loads.
const bool kWeightChecks = [] {
  arch_detail::WeightCheckRules llama_rules;
  llama_rules.family = "llama";
  llama_rules.expert_layers = true;
  for (const char* name : {"LlamaForCausalLM", "MistralForCausalLM", "MixtralForCausalLM"}) {
    arch_register_weight_check(name, [llama_rules](const WeightMap& w, const ModelConfig& c) {
      arch_detail::check_dense_weights(w, c, llama_rules);
    });
  }
  arch_detail::WeightCheckRules qwen3_rules;
  qwen3_rules.family = "qwen3dense";
  qwen3_rules.head_norm = true;
  qwen3_rules.head_dim_required = true;
  arch_register_weight_check("Qwen3ForCausalLM",
                             [qwen3_rules](const WeightMap& w, const ModelConfig& c) {
                               arch_detail::check_dense_weights(w, c, qwen3_rules);
                             });
  arch_detail::WeightCheckRules moe_rules = qwen3_rules;
  moe_rules.family = "qwen3moe";
  moe_rules.all_expert = true;
  arch_register_weight_check("Qwen3MoeForCausalLM",
                             [moe_rules](const WeightMap& w, const ModelConfig& c) {
                               arch_detail::check_dense_weights(w, c, moe_rules);
                             });
  arch_register_weight_check("DeepseekV2ForCausalLM", &arch_detail::check_deepseek2_weights);
  return true;
}();

}  // namespace
}  // namespace quon
