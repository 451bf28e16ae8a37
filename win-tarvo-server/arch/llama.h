// The Llama family (Llama, Mistral and Mixtral checkpoints): forward pass, its layers and the
// attention cache of the one running sequence.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "win-tarvo-server/foundation/mx.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/stream/stream_settings.h"

namespace quon::llama {

// Keys and values per decoder layer, [1, KV, cache_len, D] once the layer has run.
extern std::vector<mx::array> k_caches;
extern std::vector<mx::array> v_caches;
// Positions held in the caches: the rotary position of the next new token.
extern int32_t cache_len;

mx::array forward(const mx::array& tokens, const WeightMap& weights, const ModelConfig& config);

mx::array embed_tokens(const WeightMap& weights, const mx::array& tokens,
                       const ModelConfig& config);
mx::array rms_norm(const mx::array& x, const mx::array& weight, float eps);
// Advances cache_len by n_tokens; logits of the last position, or of all when asked.
mx::array forward_output(const mx::array& h, const WeightMap& weights, const ModelConfig& config,
                         int32_t n_tokens);
// The head alone: no norm, no cache_len change.
mx::array output_projection(const mx::array& x, const WeightMap& weights, const std::string& prefix,
                            const ModelConfig& config);

// Empties the caches, sets cache_len to 0 and clears the reset request.
void reset_cache(int n_layers);
mx::array attention(const mx::array& x, const WeightMap& weights, int layer,
                    const ModelConfig& config);
std::tuple<mx::array, mx::array, mx::array> attn_qkv_rope(
    const mx::array& x, const WeightMap& weights, const std::string& prefix,
    const ModelConfig& config, int n_tokens, int n_heads, int n_kv_heads, int head_dim);

mx::array linear(const mx::array& x, const WeightMap& weights, const std::string& name,
                 const ModelConfig& config);
mx::array mlp(const mx::array& x, const WeightMap& weights, int layer, const ModelConfig& config);
// The layer's feed-forward: the expert block when the layer has a router, else the dense MLP.
mx::array ffn(const mx::array& x, const WeightMap& weights, int layer, const ModelConfig& config);

}  // namespace quon::llama
