// The one product through which every layer of the hybrid family applies a checkpoint weight:
// a low-rank pair, a dense matrix, or a packed quantised matrix, then the adapter delta and the
// output bias. The mixture-of-experts products read packed experts by the same shape rule.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "win-tarvo-server/foundation/mx.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/model/weight_map.h"

namespace quon::qwen35 {

// (group_size, bits) of a packed weight read with an input of width D, Pw 32-bit words and G
// scales per row: D's own quotients first, then the first bit width whose implied width splits
// into groups of 32, 64 or 128, else the plain quotients. A zero D or G with no fitting width
// raises std::invalid_argument instead of dividing by zero.
std::pair<int32_t, int32_t> infer_group_bits(int64_t D, int64_t Pw, int64_t G);

// x [..., in] times the weight named by `prefix`: [..., out]. Builds graph nodes only; the
// result has the element type of the chosen product. A missing weight raises
// "weight missing: " + prefix + ".weight".
mx::array qlinear(const mx::array& x, const WeightMap& weights, const std::string& prefix,
                  const ModelConfig& config);

// The most rows of x whose projections qlinear_group puts into one node: a decode step of one
// sequence or of a continuous batch.
inline constexpr int32_t kGroupRows = 32;

// qlinear of one x with each of `prefixes`, one output each, with the bits qlinear gives each.
// For an x of 1 to kGroupRows rows, the plain affine products of one format (no low-rank pair,
// adapter delta or bias) are one node, whose products share one pass over the threads; the
// others, and all of a call of more rows, are separate products.
std::vector<mx::array> qlinear_group(const mx::array& x, const WeightMap& weights,
                                     const std::vector<std::string>& prefixes,
                                     const ModelConfig& config);

}  // namespace quon::qwen35
