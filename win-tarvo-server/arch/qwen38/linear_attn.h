// Qwen 3.8 linear-attention layer, a gated DeltaNet in two halves: the in-projections, the
// causal depthwise convolution over the carried window, the query/key norms and the gates; then
// the segmented recurrence, the gated RMS norm and the output projection.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "win-tarvo-server/arch/qwen35/linear_attn.h"
#include "win-tarvo-server/arch/qwen38/seq_state.h"
#include "win-tarvo-server/foundation/mx.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/model/weight_map.h"

namespace quon::qwen38 {

// The record between the halves, and the three compiled element-wise chains, are the family's.
using qwen35::compute_g;
using qwen35::LinearGdnMid;
using qwen35::qk_norm;
using qwen35::rmsnorm_gated;

// Returns [q [T, Hk, Dk], k [T, Hk, Dk], v [T, Hv, Dv], z [T, Hv * Dv], b [T, Hv], a [T, Hv]].
// The new window (the last K - 1 projected rows) is stored before the kernel is looked up. On a
// host-only machine the projections run on the CPU device and stream, put back on every exit.
std::vector<mx::array> linear_gdn_inproj_conv(const mx::array& x, const WeightMap& weights,
                                              const std::string& prefix,
                                              const ModelConfig& config, LayerCache& cache,
                                              int32_t T, int32_t Hk, int32_t Hv, int32_t Dk,
                                              int32_t Dv, int32_t conv_dim, int32_t K,
                                              mx::Dtype dtype);

LinearGdnMid linear_gdn_project(const mx::array& x, const WeightMap& weights,
                                const std::string& prefix, const ModelConfig& config,
                                LayerCache& cache);

// Stores the new recurrent state before the norm weight is looked up; returns [T, hidden].
mx::array linear_gdn_kernel_out(LinearGdnMid mid, const WeightMap& weights,
                                const std::string& prefix, const ModelConfig& config,
                                LayerCache& cache);

// x [T, hidden] -> [T, hidden]; `prefix` ends in ".linear_attn".
mx::array linear_attn(const mx::array& x, const WeightMap& weights, const std::string& prefix,
                      const ModelConfig& config, LayerCache& cache);

}  // namespace quon::qwen38
