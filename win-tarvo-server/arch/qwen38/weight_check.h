// The load-time check of a Qwen 3.8 checkpoint: the configuration's sizes make sense and every
// tensor the forward reads is there, packed and shaped as those sizes say, so that a broken model
// directory fails its load instead of failing every request.
#pragma once

#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/model/weight_map.h"

namespace quon::qwen38 {

// Throws std::runtime_error naming the configuration value or the tensor at fault.
void check_weights(const WeightMap& weights, const ModelConfig& config);

}  // namespace quon::qwen38
