// What dense Qwen 3 and Qwen 3 MoE share: the projection rules, the 1e-6 norm, attention with
// query and key head norms, the output stage and the pre-norm layer loop. Each family's
// namespace wires them to its own cache and feed-forward block.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "win-tarvo-server/arch/layers.h"
#include "win-tarvo-server/foundation/mx.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/model/weight_map.h"

namespace quon::arch_detail {

// The bias also follows low-rank factors, and the active adapter's delta is added.
mx::array qwen3_linear(const mx::array& x, const WeightMap& weights, const std::string& name,
                       const ModelConfig& config);

// Always with epsilon 1e-6, whatever the configuration says.
mx::array qwen3_rms_norm(const mx::array& x, const mx::array& weight);

// q, k and v of `prefix`, each head of q and k normalised, then rotated over all of head_dim.
std::tuple<mx::array, mx::array, mx::array> qwen3_qkv_rope(
    const mx::array& x, const WeightMap& weights, const std::string& prefix,
    const ModelConfig& config, int n_tokens, int n_heads, int n_kv_heads, int head_dim, int offset);

// The layer's attention over `cache`. `family` names the family in the head-count error.
mx::array qwen3_attention(const mx::array& x, const WeightMap& weights, int layer,
                          const ModelConfig& config, KvCache cache, const char* family);

// The final norm and the output head (the tied embeddings without "lm_head"): every position's
// logits when all are asked for, else the last one's (whose normalised row the probe keeps).
// Moves `cache_len` on by n_tokens once the norm is found.
mx::array qwen3_output(const mx::array& h, const WeightMap& weights, const ModelConfig& config,
                       int32_t n_tokens, int32_t& cache_len);

using LayerBlockFn = mx::array (*)(const mx::array& x, const WeightMap& weights, int layer,
                                   const ModelConfig& config);
// Called with the hidden state after each layer; may be null.
using LayerEndFn = void (*)(mx::array& h, int layer, const ModelConfig& config, int32_t n_tokens);

// The pre-norm decoder layers over the embedded tokens: h += attention(norm(h)), then
// h += ffn(norm(h)), each layer queued for evaluation unless a training graph is being built.
mx::array qwen3_layers(mx::array h, const WeightMap& weights, const ModelConfig& config,
                       int32_t n_tokens, LayerBlockFn attention, LayerBlockFn ffn,
                       LayerEndFn layer_end);

}  // namespace quon::arch_detail
