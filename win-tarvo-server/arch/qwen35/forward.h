// The single-sequence forward of the dense hybrid model: the embedding, the stack of pre-norm
// decoder layers (each a full-attention or a linear-attention mixer, then the gated MLP) and the
// output stage that the other forwards of the family share.
#pragma once

#include <cstdint>
#include <string>

#include "win-tarvo-server/arch/qwen35/layer_cache.h"
#include "win-tarvo-server/arch/qwen35/seq_state.h"
#include "win-tarvo-server/foundation/mx.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/model/weight_map.h"

namespace quon::qwen35 {

// tokens [T] of the active sequence -> logits [vocab_size] of the last position, or
// [T, vocab_size] when the all-logits flag was set. Advances the sequence's state by T. An
// empty token array is refused before anything changes.
mx::array forward(const mx::array& tokens, const WeightMap& weights, const ModelConfig& config);

// Final norm and LM head over h [T, hidden]; records the normalised last row as the last hidden
// state whatever the mode.
mx::array forward_logits(mx::array h, const WeightMap& weights, const ModelConfig& config,
                         int32_t T);

// The head's weight base name: the embedding when tied, else "language_model.lm_head" or
// "lm_head", whichever holds a ".weight".
std::string lm_head_base(const WeightMap& weights, const ModelConfig& config);

// Runs the layers (only the first `exit_layer` when it is 0 or more) and then adds T to the
// state's offset, however many layers ran.
mx::array run_decoder_layers(mx::array h, const WeightMap& weights, const ModelConfig& config,
                             SeqState& state, int32_t T, int32_t exit_layer);

// One layer, under a recomputation checkpoint while fine-tuning asks for one; the stored record
// is then left as it was.
mx::array run_decoder_layer_maybe_ckpt(mx::array h, const WeightMap& weights,
                                       const ModelConfig& config, SeqState& state,
                                       int32_t layer);

mx::array forward_decoder_layer(mx::array x, const WeightMap& weights, const ModelConfig& config,
                                LayerCache& cache, int32_t offset, int32_t layer);

// down(silu(gate(x)) * up(x)) under the MLP's base name ("language_model.model.layers.3.mlp").
mx::array mlp_block(const mx::array& x, const WeightMap& weights, const std::string& mlp,
                    const ModelConfig& config);

// mlp + "." + name when its weight exists, else the ".shared_expert." form when that exists,
// else the plain form (whose absence the projection then reports).
std::string mlp_proj_base(const WeightMap& weights, const std::string& mlp, const char* name);

// The weight or "weight missing: " + name.
const mx::array& weight_or_throw(const WeightMap& weights, const std::string& name);

}  // namespace quon::qwen35
