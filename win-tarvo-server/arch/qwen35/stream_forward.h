// The dense hybrid model run with at most one decoder layer's weights in memory: the embedding,
// each decoder layer, the final norm and the output head are loaded as weight groups from a
// persister, evaluated, used and dropped again, the next layer optionally loading in the
// background meanwhile. The attention state of each sequence survives between calls in a table
// of its own (not the resident forward's), so a prompt and its decode steps form one sequence.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "win-tarvo-server/arch/qwen35/layer_cache.h"
#include "win-tarvo-server/arch/stream_groups.h"
#include "win-tarvo-server/foundation/mx.h"
#include "win-tarvo-server/model/layer_layout.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/model/weight_map.h"
#include "win-tarvo-server/stream/persister.h"
#include "win-tarvo-server/stream/prefetch_worker.h"
#include "win-tarvo-server/stream/stream_settings.h"

namespace quon::qwen35 {

using StreamClock = std::chrono::steady_clock;

// The streamed state of one sequence: one record per decoder layer (full-attention layers fill
// the key and value slots, linear-attention layers the convolution and recurrent slots) and the
// number of tokens already run, the position of the next call's first token.
struct StreamSeqState {
  std::vector<LayerCache> caches;
  int32_t offset = 0;
};

// tokens [T] (one axis, T >= 1, any integer type) of the active sequence -> logits [vocab_size]
// of the last token, in the head product's type. The reset flag empties the sequence first (and
// is cleared); a layer count other than the stored one empties every layer but keeps the
// offset. With stream metrics on, the store holds this call's rows only: "embed", "layer.0" ..
// "layer.<N-1>", "norm", and "head" when the head is not tied. Without metrics the logits are
// returned unevaluated. A token array of another shape or without tokens is refused
// (std::invalid_argument) before anything changes.
mx::array stream_forward(const mx::array& tokens, ModelPersister& persister,
                         const LayerLayout& layout, const ModelConfig& config,
                         const StreamConfig& stream);

// Loads "embed" into `embedding` (replacing what it held) and looks the tokens up: [T, hidden].
// The map is emptied again unless the embeddings stay resident or serve as the tied head.
mx::array load_stream_embed(const mx::array& tokens, ModelPersister& persister,
                            const ModelConfig& config, const StreamConfig& stream,
                            const LayerLayout& layout, bool metrics, WeightMap& embedding);

// The rows of the packed embedding under `name` at the token ids, expanded after the gather:
// [T, hidden_size]. Bits and group size come from the shapes alone; a 1-bit table is expanded
// by the affine 1-bit kernel. A table without ".weight" or ".scales" raises std::out_of_range.
mx::array embed_tokens(const WeightMap& weights, const mx::array& tokens, const ModelConfig& config,
                       const std::string& name);

// Layer `layer`: loads "layer.<layer>" (through the worker when prefetching), turns a
// convolution kernel stored (channels, 1, K) into the loaded (channels, K, 1), runs the block,
// evaluates it, drops the group, records its row and handles the layer boundary; then, when
// prefetching and another layer follows, starts that layer's load in the background.
mx::array stream_one_layer(mx::array hidden, int32_t layer, ModelPersister& persister,
                           PrefetchWorker& worker, const LayerLayout& layout,
                           const ModelConfig& config, const StreamConfig& stream, bool metrics,
                           StreamSeqState& state);

// The block a streamed layer runs over its loaded group: the hidden state in, the layer's
// output (not yet evaluated) out.
using StreamLayerBlock = std::function<mx::array(mx::array hidden, const WeightMap& weights)>;

// The steps of stream_one_layer around the block itself, for any block over a group of this
// layout: load, kernel layout, evaluation, release, the layer's row, the layer boundary and the
// next layer's prefetch.
mx::array stream_layer_group(mx::array hidden, int32_t layer, ModelPersister& persister,
                             PrefetchWorker& worker, const LayerLayout& layout,
                             const ModelConfig& config, const StreamConfig& stream, bool metrics,
                             const StreamLayerBlock& block);

// One pre-norm decoder layer over a loaded layer group, its tensors under the layout's prefix:
// the layer's token mixer (linear attention where the configuration says so, else full
// attention) and the gated MLP, each added to its input. Appends to the layer's cache.
mx::array residual_decoder_block(mx::array hidden, const WeightMap& weights, int32_t layer,
                                 const LayerLayout& layout, const ModelConfig& config,
                                 StreamSeqState& state);

// The last position of `hidden`, normalised with the "norm" group: [1, hidden_size].
mx::array stream_final_norm(const mx::array& hidden, ModelPersister& persister,
                            const LayerLayout& layout, const ModelConfig& config, bool metrics);

// The output head over `normed`: from the embedding group when tied, else from the "head"
// group, as [vocab_size]. With metrics the logits are evaluated and the time since `start` is
// stored as the prefill time.
mx::array stream_lm_head(const mx::array& normed, const WeightMap& embedding,
                         ModelPersister& persister, const LayerLayout& layout,
                         const ModelConfig& config, bool metrics, StreamClock::time_point start);

// The "head" group of an untied layout, loaded and evaluated, its row recorded with metrics.
WeightMap load_stream_head(ModelPersister& persister, bool metrics);

// With metrics: evaluates the logits and stores the time since `start` as the prefill time.
void finish_stream_logits(const mx::array& logits, bool metrics, StreamClock::time_point start);

// The streamed forwards' shared group helpers: evaluate a group on the host (defaults put back
// however the evaluation ends), and its bytes.
using ::quon::materialize;
using ::quon::wm_nbytes;

// A layer row: load t0..t1, compute t1..t2, release t2..t3.
void record_layer_metric(const std::string& group, StreamClock::time_point t0,
                         StreamClock::time_point t1, StreamClock::time_point t2,
                         StreamClock::time_point t3, uint64_t bytes, bool prefetched);
// A row of a group that is only loaded ("embed", "norm", "head"): load time from t0 to now.
void record_load_metric(const std::string& group, StreamClock::time_point t0,
                        const WeightMap& weights);

}  // namespace quon::qwen35
