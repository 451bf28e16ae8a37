// The load-time check of a hybrid mixture-of-experts checkpoint: the dense hybrid's checks
// with the expert block in place of the MLP, so that a broken model directory fails its load
// instead of failing every request.
#pragma once

#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/model/weight_map.h"

namespace quon::qwen35moe {

// Throws std::runtime_error naming the configuration value or the tensor at fault.
void check_weights(const WeightMap& weights, const ModelConfig& config);

}  // namespace quon::qwen35moe
