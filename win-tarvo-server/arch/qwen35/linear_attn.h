// The linear-attention sublayer of the hybrid family, a gated DeltaNet: four input projections,
// a short causal depthwise convolution over the query/key/value channels, per-head query and key
// norms, a decay gate and write strength per step, the gated delta rule over a float32 matrix
// state per value head, a gated norm and the output projection.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "win-tarvo-server/arch/qwen35/layer_cache.h"
#include "win-tarvo-server/foundation/mx.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/model/weight_map.h"

namespace quon::qwen35 {

// What the first stage (projections, convolution, norms, gating) hands to the second
// (recurrence, gated norm, output projection). Copies share the arrays.
struct LinearGdnMid {
  mx::array z;      // [T, value_dim], as projected
  mx::array q;      // [1, T, Hk, Dk] float32, normalised and scaled by 1 / Dk
  mx::array k;      // [1, T, Hk, Dk] float32, normalised and scaled by 1 / sqrt(Dk)
  mx::array v;      // [1, T, Hv, Dv]
  mx::array g;      // [1, T, Hv] float32, decay in (0, 1)
  mx::array beta;   // [1, T, Hv], write strength in (0, 1)
  mx::array state;  // [1, Hv, Dv, Dk] float32 at the start of the call
  int32_t T = 0;
  int32_t Hk = 0;
  int32_t Hv = 0;
  int32_t Dk = 0;
  int32_t Dv = 0;
  mx::Dtype dtype = mx::float32;  // the layer input's type, and the recurrence output's
};

using ArrayFn = std::function<std::vector<mx::array>(const std::vector<mx::array>&)>;

// The three elementwise chains, each made once per process.
// [A_log, a, dt_bias] (float types, taken as float32) -> [exp(-exp(A_log) * softplus(a + dt_bias))]
const ArrayFn& compute_g();
const ArrayFn& qk_norm();        // [q, k, s] -> [s * s * rms(q), s * rms(k)]
const ArrayFn& rmsnorm_gated();  // [y, z, w] -> [silu(z) * rms_norm(y, w)] in y's type

// x [T, hidden] after the layer's input norm; `prefix` ends in ".linear_attn". Stores the
// window (the last K - 1 projected rows, before the convolution) in `cache.conv_state`.
// Returns (q, k, v, z, b, a): q, k [T, Hk, Dk], v [T, Hv, Dv], z [T, value_dim], b, a [T, Hv].
// The four input products of x [rows, hidden], one call each: qkv [rows, conv_dim], z
// [rows, value_dim], b and a [rows, Hv]. Rows of many sequences may go in one call: each row
// keeps the bits it gets alone.
struct GdnInputs {
  mx::array qkv, z, b, a;
};
GdnInputs linear_gdn_inproj(const mx::array& x, const WeightMap& weights, const std::string& prefix,
                            const ModelConfig& config);

// What linear_gdn_inproj_conv does after its products, for the T projected rows of each of
// caches.size() sequences, stacked in `in` in that order; the convolution runs over every
// sequence's window in one call, and each sequence keeps the bits it gets alone. Returns q, k
// [B * T, Hk, Dk], v [B * T, Hv, Dv] and in's z, b, a.
std::tuple<mx::array, mx::array, mx::array, mx::array, mx::array, mx::array> linear_gdn_conv(
    const GdnInputs& in, const WeightMap& weights, const std::string& prefix,
    const std::vector<LayerCache*>& caches, int32_t T, int32_t Hk, int32_t Hv, int32_t Dk,
    int32_t Dv, int32_t conv_dim, int32_t K, mx::Dtype dtype);

std::tuple<mx::array, mx::array, mx::array, mx::array, mx::array, mx::array> linear_gdn_inproj_conv(
    const mx::array& x, const WeightMap& weights, const std::string& prefix,
    const ModelConfig& config, LayerCache& cache, int32_t T, int32_t Hk, int32_t Hv, int32_t Dk,
    int32_t Dv, int32_t conv_dim, int32_t K, mx::Dtype dtype);

LinearGdnMid linear_gdn_project(const mx::array& x, const WeightMap& weights,
                                const std::string& prefix, const ModelConfig& config,
                                LayerCache& cache);

// Runs the recurrence in segments, stores the new state in `cache.recurrent_state` and returns
// the sublayer's output [T, hidden].
mx::array linear_gdn_kernel_out(LinearGdnMid mid, const WeightMap& weights,
                                const std::string& prefix, const ModelConfig& config,
                                LayerCache& cache);

// Both stages: [T, hidden] -> [T, hidden].
mx::array linear_attn(const mx::array& x, const WeightMap& weights, const std::string& prefix,
                      const ModelConfig& config, LayerCache& cache);

}  // namespace quon::qwen35
