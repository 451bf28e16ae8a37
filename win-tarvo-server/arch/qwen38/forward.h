// The Qwen 3.8 single-sequence forward: the quantised embedding (with pending image rows spliced
// in), the stack of pre-norm decoder layers (full attention or gated DeltaNet, then the SwiGLU
// MLP) and the output head.
#pragma once

#include <cstdint>

#include "win-tarvo-server/arch/qwen38/seq_state.h"
#include "win-tarvo-server/foundation/mx.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/model/weight_map.h"

namespace quon::qwen38 {

// tokens [L] of the active sequence -> logits [vocab_size] of the last token, or
// [L, vocab_size] when the engine asked for every position. Advances the state by L.
mx::array forward(const mx::array& tokens, const WeightMap& weights, const ModelConfig& config);

// tokens [L] (any integer type) -> [L, hidden_size], only the called rows expanded.
mx::array embed_lookup(const mx::array& tokens, const WeightMap& weights,
                       const ModelConfig& config);

// Runs the layers before `exit_layer` (all when it is negative), every one at the state's pos,
// then adds L to pos.
mx::array run_decoder_layers(mx::array x, const WeightMap& weights, const ModelConfig& config,
                             SeqState& state, int32_t L, int32_t exit_layer);

// Final norm, the last normed row recorded as the last hidden state, and the head.
mx::array forward_logits(const mx::array& h, const WeightMap& weights, const ModelConfig& config,
                         int32_t L);

}  // namespace quon::qwen38

namespace quon::qwen38moe {

// Registered under the mixture-of-experts name; always fails, before anything is read.
mx::array forward(const mx::array& tokens, const WeightMap& weights, const ModelConfig& config);

}  // namespace quon::qwen38moe
