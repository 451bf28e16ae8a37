// The load-time check of a dense hybrid checkpoint: the configuration's sizes make sense and
// every tensor the forward reads is there, shaped as those sizes say, so that a broken model
// directory fails its load instead of failing every request.
#pragma once

#include <functional>
#include <string>

#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/model/weight_map.h"

namespace quon::qwen35 {

// Throws std::runtime_error naming the configuration value or the tensor at fault.
void check_weights(const WeightMap& weights, const ModelConfig& config);

// The same checks with another feed-forward block: `check_mlp` gets each layer's prefix
// ("language_model.model.layers.<i>") and checks what that layer's block reads.
using MlpCheck =
    std::function<void(const WeightMap& weights, const std::string& layer, const ModelConfig&)>;
void check_hybrid_weights(const WeightMap& weights, const ModelConfig& config,
                          const MlpCheck& check_mlp);

}  // namespace quon::qwen35
