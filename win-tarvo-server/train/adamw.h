// The AdamW optimiser: Adam with bias correction, then decoupled weight decay, as lazy array
// operations over named parameters.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "win-tarvo-server/foundation/mx.h"

namespace quon {

struct AdamWConfig {
  float learning_rate = 1e-4f;
  float beta1 = 0.9f;
  float beta2 = 0.999f;
  float eps = 1e-8f;
  float weight_decay = 0.01f;
};

struct AdamWState {
  int32_t step = 0;
  std::unordered_map<std::string, mx::array> m;
  std::unordered_map<std::string, mx::array> v;
};

// One update of every listed parameter that has a gradient; nothing is evaluated.
void adamw_step(AdamWState& state, const AdamWConfig& config, const std::vector<std::string>& names,
                std::unordered_map<std::string, mx::array>& params,
                const std::unordered_map<std::string, mx::array>& grads);

}  // namespace quon
