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

// Throws std::runtime_error naming the configuration value or the tensor at fault.
void check_dense_weights(const WeightMap& weights, const ModelConfig& config,
                         const WeightCheckRules& rules);

// One projection as the shared linear dispatch reads it (low-rank pair, packed words with their
// scales, or a dense matrix; an optional bias), `out` rows by `in` features.
void check_linear(const WeightMap& weights, const std::string& name, int out, int in);

}  // namespace quon::arch_detail
