// The load-time check of a Qwen4Exp checkpoint: the configuration carries the architecture's
// block, its full-attention layers can serve at least one token, and every tensor the forward
// reads is there and quantised, so that a broken model directory fails its load instead of
// failing every request.
#pragma once

#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/model/weight_map.h"

namespace quon::qwen4exp {

// Throws std::runtime_error naming the configuration value or the tensor at fault.
void check_weights(const WeightMap& weights, const ModelConfig& config);

}  // namespace quon::qwen4exp
