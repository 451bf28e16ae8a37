// The gated DeltaNet sublayer for the rows of the continuous batch: projections, convolution,
// norms and gates per row; the recurrence of every row in one call; the gated norm and output
// projection per row again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "win-tarvo-server/arch/qwen35/layer_cache.h"
#include "win-tarvo-server/arch/qwen35/linear_attn.h"
#include "win-tarvo-server/foundation/mx.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/model/weight_map.h"

namespace quon::qwen35 {

// One row's inputs to the batched recurrence.
struct RowGDN {
  mx::array q;      // [1, T, Hk, Dk] float32
  mx::array k;      // [1, T, Hk, Dk] float32
  mx::array v;      // [1, T, Hv, Dv], the hidden states' type
  mx::array g;      // [1, T, Hv] float32
  mx::array beta;   // [1, T, Hv]
  mx::array state;  // [1, Hv, Dv, Dk] float32, before this call
  mx::array z;      // [T, Hv, Dv], the output gate
};

// One row's T projected rows (linear_gdn_inproj of its x [T, hidden], of type `dtype`); `prefix`
// ends in ".linear_attn". Replaces the window in `cache.conv_state` (before the convolution is
// built) and only reads `cache.recurrent_state`.
RowGDN project_gdn_row(const GdnInputs& in, int32_t T, mx::Dtype dtype, const WeightMap& weights,
                       const std::string& prefix, const ModelConfig& config, LayerCache& cache);

// The recurrence over every row at once: {y [B, T, Hv, Dv] in the first row's value type,
// state_out [B, Hv, Dv, Dk] float32}. On the CPU one call spreads rows × value heads over the
// pool, each head through the same per-head loop as a single row's call, so a row's bits do
// not depend on the rows beside it; the other forms follow the single-row choice.
std::vector<mx::array> batched_gdn_kernel(const std::vector<RowGDN>& rows, int32_t T,
                                          const ModelConfig& config);

// xs: B rows [T, hidden] of one T; caches[r][layer] is row r's record, advanced by T.
// `prefix` is the layer's ("language_model.model.layers.2"). Returns [B, T, hidden].
mx::array linear_attn_batch(const std::vector<mx::array>& xs,
                            std::vector<std::vector<LayerCache>>& caches, int32_t layer,
                            const WeightMap& weights, const std::string& prefix,
                            const ModelConfig& config);
// The same for the rows stacked: x [B * T, hidden], row r's tokens at r * T.
mx::array linear_attn_stacked(const mx::array& x, int32_t B,
                              std::vector<std::vector<LayerCache>>& caches, int32_t layer,
                              const WeightMap& weights, const std::string& prefix,
                              const ModelConfig& config);

// xs: rows [T_b, hidden] of different lengths. The input and output products take every row's
// tokens in one call each; each run of neighbouring rows of one length goes through the rest as
// linear_attn_batch takes them, so every row keeps the bits it gets alone. Returns
// [sum T_b, hidden], the rows in order.
mx::array linear_attn_mixed(const std::vector<mx::array>& xs,
                            std::vector<std::vector<LayerCache>>& caches, int32_t layer,
                            const WeightMap& weights, const std::string& prefix,
                            const ModelConfig& config);

}  // namespace quon::qwen35
