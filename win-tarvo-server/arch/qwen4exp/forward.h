// The Qwen4Exp single-sequence forward: the quantised embedding copied into every
// hyper-connection stream, the decoder layers (optional n-gram embedding, attention and the
// mixture of experts, each between a mix-down of the streams and an inject back into them), the
// final mix-down and the output head.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "win-tarvo-server/arch/qwen4exp/seq_state.h"
#include "win-tarvo-server/foundation/mx.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/model/weight_map.h"

namespace quon::qwen4exp {

// The block input mixed down from the streams and, when asked for, the per-stream gates of the
// inject that follows the block.
struct HcMixResult {
  mx::array mixed;                  // [T, H]
  std::optional<mx::array> inject;  // [T, hc]
};

// tokens [T] of the active sequence -> logits [vocab_size] of the last token, or
// [T, vocab_size] when the engine asked for every position. Advances the position by T.
mx::array forward(const mx::array& tokens, const WeightMap& weights, const ModelConfig& config);

// ids [T] -> [T, hc * hidden_size]: the dequantised rows, one copy per stream.
mx::array embed_tokens(const mx::array& ids, const WeightMap& weights, const ModelConfig& config);

// One decoder layer over h [T, hc * H]; `ids` are the call's token ids on the host and `pos` the
// sequence position at the start of the call.
mx::array decoder_layer(const mx::array& h, const std::vector<int64_t>& ids, int i,
                        LayerCache& cache, int pos, const WeightMap& weights,
                        const ModelConfig& config);

// The mix-down of the streams x [T, hc * H] through the connection set `prefix`.
HcMixResult hc_mix(const mx::array& x, const WeightMap& weights, const std::string& prefix,
                   const ModelConfig& config, bool with_inject);

// streams [T, hc * D] plus, in stream j, gates[:, j] times y [T, D].
mx::array hc_inject(const mx::array& streams, const mx::array& y, const mx::array& gates, int hc);

}  // namespace quon::qwen4exp
