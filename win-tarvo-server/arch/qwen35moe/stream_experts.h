// Expert streaming for one mixture-of-experts layer: the weights of exactly the experts a batch
// routes to, stacked over those experts, and the routing renumbered to index the small stacks.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "win-tarvo-server/foundation/mx.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/model/weight_map.h"

namespace quon::qwen35moe {

struct StreamedExperts {
  // The routed ids replaced by their expert's position in the batch union, int32, same shape.
  mx::array local_indices{0};
  // Per expert-tensor suffix ("gate_proj.weight", ...), the union experts stacked: [U, ...].
  std::unordered_map<std::string, mx::array> stacked_weights;
};

// `indices`: the routed expert ids of the batch, [..., k], any integer type.
StreamedExperts stream_experts(const WeightMap& weights, int32_t layer, const mx::array& indices,
                               const ModelConfig& config);

}  // namespace quon::qwen35moe
