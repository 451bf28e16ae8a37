// The full-attention sublayer of the hybrid family: a query projection that carries a per-head
// output gate, per-head query and key norms, partial rotary positions, a key/value cache that
// grows by concatenation, grouped-query attention and the gated output projection.
#pragma once

#include <cstdint>
#include <string>

#include "win-tarvo-server/arch/qwen35/layer_cache.h"
#include "win-tarvo-server/foundation/mx.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/model/weight_map.h"

namespace quon::qwen35 {

struct FullAttnQkv {
  mx::array query;   // [1, H, T, Dh], normalised and rotated
  mx::array keys;    // [1, KVH, L + T, Dh]: the whole cache after the append
  mx::array values;  // [1, KVH, L + T, Dh]
  mx::array gate;    // [T, H * Dh], before its sigmoid
};

// Features of each head that the rotation turns: trunc(head_dim * factor) in single precision.
int32_t rotary_dims(int32_t head_dim, float partial_rotary_factor);

// x [T, hidden] of one sequence; `prefix` is the layer's ("language_model.model.layers.3").
// Appends the T new keys and values to `cache` once every weight was found; `offset` is the
// rotary position of the first new token (the tokens the cache held before).
FullAttnQkv full_attn_qkv(const mx::array& x, const WeightMap& weights, const std::string& prefix,
                          const ModelConfig& config, LayerCache& cache, int32_t offset);

// The three input products of x [rows, hidden], one call each: q_proj (queries and gates), k_proj
// and v_proj. Rows of many sequences may go in one call: each row keeps the bits it gets alone.
struct FullAttnInputs {
  mx::array qg, keys, values;
};
FullAttnInputs full_attn_inproj(const mx::array& x, const WeightMap& weights,
                                const std::string& prefix, const ModelConfig& config);
// The new tokens of B sequences of T rows each (their products stacked in `in`, sequence by
// sequence) per head: queries [B, H, T, Dh] and keys [B, KVH, T, Dh] normalised and rotated,
// values [B, KVH, T, Dh] and gates [B * T, H * Dh] before their sigmoid. `offsets` (int32, one
// element or one per sequence) is each sequence's rotary position of its first new token. Every
// op works vector by vector, so each sequence gets the bits it gets alone.
struct FullAttnHeads {
  mx::array query, keys, values, gate;
};
FullAttnHeads full_attn_heads(const FullAttnInputs& in, int32_t B, int32_t T,
                              const mx::array& offsets, const WeightMap& weights,
                              const std::string& prefix, const ModelConfig& config);
// Grows the cache by one sequence's new keys and values [1, KVH, T, Dh] along the token axis.
void append_kv(LayerCache& cache, const mx::array& keys, const mx::array& values);
// What full_attn_qkv does after its products, for the T projected rows of one sequence.
FullAttnQkv full_attn_qkv_of(const FullAttnInputs& in, int32_t T, const WeightMap& weights,
                             const std::string& prefix, const ModelConfig& config,
                             LayerCache& cache, int32_t offset);

// The sublayer's output [T, hidden]: causal attention over the cache when T > 1, no mask for a
// single token; the output is gated by sigmoid(gate) before the output projection.
mx::array full_attn(const mx::array& x, const WeightMap& weights, const std::string& prefix,
                    const ModelConfig& config, LayerCache& cache, int32_t offset);

}  // namespace quon::qwen35
