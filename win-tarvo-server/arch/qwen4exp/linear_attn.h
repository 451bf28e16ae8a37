// Qwen4Exp's linear-attention layer: a gated DeltaNet whose causal convolution window and
// recurrent state live in the layer cache, so a prompt followed by token-by-token decoding acts
// like one pass. Its output gate is sigmoid(z), taken in float32.
#pragma once

#include <string>

#include "win-tarvo-server/arch/qwen4exp/seq_state.h"

namespace quon::qwen4exp {

// x [T, hidden] -> [T, hidden]; replaces the cache's conv_state and recurrent_state.
mx::array linear_attn(const mx::array& x, const WeightMap& weights, const std::string& prefix,
                      const ModelConfig& config, LayerCache& cache);

}  // namespace quon::qwen4exp
