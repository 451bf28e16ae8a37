// The load-time check of a classic dense checkpoint: the configuration's sizes make sense and
// every tensor the family's forward reads is there, shaped as those sizes say, so that a broken
// model directory fails its load instead of failing every request.
#pragma once

#include <string>

#include "win-tarvo-server/foundation/mx.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/stream/stream_settings.h"

namespace quon::arch_detail {

struct WeightCheckRules {
  const char* family = "";  // prefixes the configuration errors, as the forward's own do
  bool head_norm = false;   // per-head query and key norms (Qwen 3)
  // The head width is the configuration's head_dim alone; otherwise a head_dim of 0 or less
  // falls back to hidden_size / num_attention_heads, as the Llama forward does.
  bool head_dim_required = false;
  // A layer with an expert router fails: the forward has no expert block.
  bool dense_only = false;
  // A layer with a "block_sparse_moe." router is an expert layer (Mixtral).
  bool expert_layers = false;
  // Every layer is an expert layer under "mlp." (Qwen 3 MoE).
  bool all_expert = false;
};

// Every check below throws std::runtime_error naming the configuration value or the tensor at
// fault.

// The values every classic family's forward divides by, rotates with or loops over: a rotary
// base or norm epsilon that is not a positive finite number would give NaN logits, a size of
// zero an empty model.
void check_config_values(const ModelConfig& config);
// No tensor of a layer at or past `layers`: the forward would run fewer layers than the
// checkpoint holds and answer from a model cut short.
void check_layer_count(const WeightMap& weights, int layers);
// The two norms of one decoder layer, hidden_size wide.
void check_layer_norms(const WeightMap& weights, int layer, const ModelConfig& config);

// DeepSeek-V2: latent attention (plain or low-rank query), dense layers before
// first_k_dense_replace, then a router, packed expert stacks and optional shared experts.
void check_deepseek2_weights(const WeightMap& weights, const ModelConfig& config);

void check_dense_weights(const WeightMap& weights, const ModelConfig& config,
                         const WeightCheckRules& rules);

// One projection as the shared linear dispatch reads it (low-rank pair, packed words with their
// scales, or a dense matrix; an optional bias), `out` rows by `in` features.
void check_linear(const WeightMap& weights, const std::string& name, int out, int in);

}  // namespace quon::arch_detail
