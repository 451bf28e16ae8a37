// The two operations every Qwen4Exp sub-block applies its weights through: the quantised linear
// layer (bits and group size read off the stored shapes) and the RMS norm whose learned scale is
// stored as an offset from one.
#pragma once

#include <string>

#include "win-tarvo-server/foundation/mx.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/model/weight_map.h"

namespace quon::qwen4exp {

// The tensor under `name`; std::runtime_error "weight missing: <name>" when there is none.
const mx::array& weight(const WeightMap& weights, const std::string& name);

// x [..., in] times the quantised layer `name` (name.weight packed words, name.scales, optional
// name.biases): bits = packed width · 32 / in, group = in / scales width. A plain tensor without
// scales is refused: the architecture only runs quantised checkpoints.
mx::array qlin(const mx::array& x, const WeightMap& weights, const std::string& name,
               const ModelConfig& config);

// RMS norm scaled by (1 + w), in x's element type. With group >= 1 every run of `group` channels
// of the last axis is normalised by itself and the whole row is then scaled; otherwise the row is
// normalised as one.
mx::array norm1p(const mx::array& x, const mx::array& w, float eps, int group);

}  // namespace quon::qwen4exp
