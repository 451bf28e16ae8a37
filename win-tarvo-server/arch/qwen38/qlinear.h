// The one product through which every Qwen 3.8 layer applies a checkpoint weight: a low-rank
// pair when the layer has one, else a packed quantised matrix (there is no plain-weight form),
// then the fine-tuning adapter's delta. Also the SwiGLU MLP built on it.
#pragma once

#include <optional>
#include <string>

#include "win-tarvo-server/foundation/mx.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/model/weight_map.h"

namespace quon {

// (x · lr_bᵀ) · lr_aᵀ when `base` + ".lr_a" exists, else no value. A ".lr_a" without its
// ".lr_b" raises std::out_of_range.
std::optional<mx::array> lowrank_linear(const mx::array& x, const WeightMap& weights,
                                        const std::string& base);

namespace qwen38 {

struct QuantParams {
  int bits = 0;
  int group_size = 0;
};

// Bits and group size of a packed weight from its words per row (Wp), scales per row (G) and
// the input width. Shapes that fit no width and would divide by zero raise
// std::invalid_argument.
QuantParams infer_quant_params(int64_t Wp, int64_t G, int64_t in);

// x [rows, in] -> [rows, out] for the layer named `base`. A per-tensor spec under `base` (not
// `base` + ".weight") sets bits and group size, else the shapes do. Ternary 2-bit and non-ternary
// 1-bit weights go to the server's packed product, every other width to the framework's.
// Missing tensors raise "weight missing: " + the name, ".weight" checked before ".scales".
mx::array qlinear(const mx::array& x, const WeightMap& weights, const std::string& base,
                  const ModelConfig& config);

// down(silu(gate(x)) * up(x)) under `prefix` (a layer's ".mlp"); up is built first.
mx::array mlp_block(const mx::array& x, const WeightMap& weights, const std::string& prefix,
                    const ModelConfig& config);

// The array under `name`, or std::runtime_error "weight missing: " + name.
const mx::array& weight(const WeightMap& weights, const std::string& name);

}  // namespace qwen38
}  // namespace quon
