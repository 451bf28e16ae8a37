// Qwen 3.8 full-attention layer: a query projection that carries a per-head output gate,
// per-head query and key norms, partial rotary positions, a key/value cache that grows by
// concatenation, grouped-query attention and the gated output projection.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "win-tarvo-server/arch/qwen38/seq_state.h"
#include "win-tarvo-server/foundation/mx.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/model/weight_map.h"

namespace quon::qwen38 {

struct FullAttnQkv {
  mx::array q;     // [1, H, L, D], normed and rotated
  mx::array k;     // [1, KV, cached + L, D], the whole cache after the append
  mx::array v;     // [1, KV, cached + L, D]
  mx::array gate;  // [L, H * D], before its sigmoid
};

// The product a caller applies to a projection's base name.
using LinearFn = std::function<mx::array(const mx::array& x, const std::string& base)>;

// The gated attention over any key/value store: x [L, hidden] (already normed), projections
// under prefix + ".self_attn.", rotated at pos; keys and values take the new rows once every
// weight was found. The draft head runs its own layer through these with its own product.
FullAttnQkv gated_attn_qkv(const mx::array& x, const WeightMap& weights, const std::string& prefix,
                           const ModelConfig& config, std::optional<mx::array>& keys,
                           std::optional<mx::array>& values, int32_t pos,
                           const LinearFn& linear);
mx::array gated_attn(const mx::array& x, const WeightMap& weights, const std::string& prefix,
                     const ModelConfig& config, std::optional<mx::array>& keys,
                     std::optional<mx::array>& values, int32_t pos, const LinearFn& linear);

// x [L, hidden] (already normed); `prefix` is the layer's; pos the position of the first token.
// The cache takes the new keys and values once every weight was found.
FullAttnQkv full_attn_qkv(const mx::array& x, const WeightMap& weights, const std::string& prefix,
                          const ModelConfig& config, LayerCache& cache, int32_t pos);

// The layer's contribution [L, hidden]: causal attention for L >= 2, none for a single token.
mx::array full_attn(const mx::array& x, const WeightMap& weights, const std::string& prefix,
                    const ModelConfig& config, LayerCache& cache, int32_t pos);

}  // namespace quon::qwen38
