// Qwen 3.8 run with at most one decoder layer's weights in memory besides the embedding: the
// embedding group (fetched once per sequence and kept with it), each decoder layer, the final
// norm and the output head are loaded as weight groups from a persister, evaluated, used and
// dropped again, the next layer optionally loading in the background meanwhile. Each sequence
// keeps its own layer caches and position here, apart from the resident forward's state.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "win-tarvo-server/arch/qwen35/stream_forward.h"
#include "win-tarvo-server/arch/qwen38/seq_state.h"
#include "win-tarvo-server/arch/stream_groups.h"
#include "win-tarvo-server/foundation/mx.h"
#include "win-tarvo-server/model/layer_layout.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/model/weight_map.h"
#include "win-tarvo-server/stream/persister.h"
#include "win-tarvo-server/stream/prefetch_worker.h"
#include "win-tarvo-server/stream/stream_settings.h"

namespace quon::qwen38 {

using StreamClock = std::chrono::steady_clock;

// The streamed state of one sequence.
struct StreamSeqState {
  std::vector<LayerCache> layers;  // one per decoder layer
  int32_t pos = 0;                 // tokens already run: the position of the next call's first
  WeightMap embed_weights;         // the "embed" group, evaluated, once loaded
  bool embed_loaded = false;
};

// Sequence id -> its streamed state; entries are made on first use and never erased. A model
// load empties every one of them in place.
std::unordered_map<uint64_t, StreamSeqState>& stream_seq_states();

// tokens [T] of the active sequence -> logits [vocab_size] of the last token. The reset flag
// empties the sequence first (cached embedding included) and is cleared; a layer list of
// another length becomes that many empty caches. With stream metrics on, the store holds this
// call's rows only: "embed", "layer.0" .. "layer.<N-1>", "norm", and "head" when the head is
// not tied. Without metrics the logits are returned unevaluated.
mx::array stream_forward(const mx::array& tokens, ModelPersister& persister,
                         const LayerLayout& layout, const ModelConfig& config,
                         const StreamConfig& stream);

// The sequence's embedding group (fetched and evaluated on its first call only) looked up at
// the tokens: [T, hidden_size]. `resident` is given the group when the embeddings stay resident
// or serve as the tied head, and is left empty otherwise.
mx::array load_stream_embed(const mx::array& tokens, ModelPersister& persister,
                            const ModelConfig& config, const StreamConfig& stream,
                            const LayerLayout& layout, bool profile, StreamSeqState& state,
                            WeightMap& resident);

// The rows of the packed table under `prefix` at the token ids, expanded after the gather:
// [T, hidden_size]. A table without ".weight" or ".scales" raises std::out_of_range.
mx::array embed_tokens(const WeightMap& weights, const mx::array& tokens, const ModelConfig& config,
                       const std::string& prefix);

// Layer `layer`: prints its progress line, loads "layer.<layer>" (through the worker when
// prefetching), runs the block, evaluates it, drops the group, records its row and handles the
// layer boundary; then, when prefetching and another layer follows, starts that layer's load.
mx::array stream_one_layer(mx::array hidden, int32_t layer, ModelPersister& persister,
                           PrefetchWorker& worker, const LayerLayout& layout,
                           const ModelConfig& config, const StreamConfig& stream, bool profile,
                           StreamSeqState& state);

// One pre-norm decoder layer over its loaded group: linear or full attention as the
// configuration names the layer, then the MLP, each added to its input. Not evaluated.
mx::array residual_decoder_block(mx::array hidden, const WeightMap& weights, int32_t layer,
                                 const LayerLayout& layout, const ModelConfig& config,
                                 StreamSeqState& state);

// The output head over `normed` as [vocab_size]: the embedding group when the layout ties the
// head, else the "head" group. The weight is the checkpoint's tied embedding or its separate
// head by the configuration. With metrics the logits are evaluated and the time since `start`
// is stored as the prefill time.
mx::array stream_lm_head(const mx::array& normed, WeightMap& resident, ModelPersister& persister,
                         const LayerLayout& layout, const ModelConfig& config, bool profile,
                         StreamClock::time_point start);

using ::quon::materialize;
using ::quon::wm_nbytes;

// The metric rows are the sibling family's: a layer row (load, compute, release) and a row of
// a group that is only loaded.
using ::quon::qwen35::record_layer_metric;
using ::quon::qwen35::record_load_metric;

// The final norm is the sibling family's: the last position of `hidden`, normalised with the
// "norm" group, [1, hidden_size].
using ::quon::qwen35::stream_final_norm;

}  // namespace quon::qwen38
