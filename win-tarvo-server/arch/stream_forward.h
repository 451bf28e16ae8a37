// The streamed decoder forward: the embedding group, then each decoder layer's group, then the
// final norm and the output head are loaded through a persister one at a time, run with an
// architecture's layer functions and released before the next group is loaded. The Llama family
// and dense Qwen 3 register their streamed forwards with the architecture registry.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "win-tarvo-server/arch/stream_groups.h"
#include "win-tarvo-server/foundation/mx.h"
#include "win-tarvo-server/model/layer_layout.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/stream/persister.h"
#include "win-tarvo-server/stream/prefetch_worker.h"
#include "win-tarvo-server/stream/stream_settings.h"

namespace quon {

using StreamClock = std::chrono::steady_clock;

// What the group loop needs of an architecture: its decoder block and attention caches, and the
// norm and projection of its output head.
struct StreamedLayers {
  // Empties the caches for `n_layers` layers (and clears the reset request).
  void (*reset_cache)(int n_layers);
  // The caches' layer entries and held positions.
  const std::vector<mx::array>* k_caches;
  int32_t* cache_len;
  mx::array (*block)(mx::array h, const WeightMap& weights, int layer, const LayerLayout& layout,
                     const ModelConfig& config);
  mx::array (*final_norm)(const mx::array& x, const mx::array& weight, const ModelConfig& config);
  mx::array (*project)(const mx::array& x, const WeightMap& weights, const std::string& prefix,
                       const ModelConfig& config);
};

// The Llama layers and caches (Llama and Mistral checkpoints).
const StreamedLayers& llama_streamed_layers();
// The dense Qwen 3 layers (with their query and key head norms) and caches.
const StreamedLayers& qwen3_streamed_layers();

// Logits of the last token, one row, over the Llama layers. Appends to the Llama attention caches
// and advances their length, so that later (also streamed) steps continue from them.
mx::array stream_forward(const mx::array& tokens, ModelPersister& persister,
                         const LayerLayout& layout, const ModelConfig& config,
                         const StreamConfig& stream);
// The same group loop over another architecture's layers.
mx::array stream_forward_over(const StreamedLayers& layers, const mx::array& tokens,
                              ModelPersister& persister, const LayerLayout& layout,
                              const ModelConfig& config, const StreamConfig& stream);
// The streamed forward of dense Qwen 3.
mx::array qwen3_stream_forward(const mx::array& tokens, ModelPersister& persister,
                               const LayerLayout& layout, const ModelConfig& config,
                               const StreamConfig& stream);

// Loads "embed" into `held` and looks the tokens up; `held` keeps the group only when the
// embeddings stay resident or serve as the tied output head.
mx::array load_stream_embed(const mx::array& tokens, ModelPersister& persister,
                            const ModelConfig& config, const StreamConfig& stream,
                            const LayerLayout& layout, bool metrics, WeightMap& held);
// Rows of "model.embed_tokens" at the token ids. A packed table is dequantised lazily and the
// rows are gathered from that node, which the array framework turns into a gather of the packed
// rows: only the looked-up rows are ever unpacked.
mx::array embed_tokens(const WeightMap& weights, const mx::array& tokens,
                       const ModelConfig& config);
// Loads "layer.<i>" (through the worker when prefetching), runs the block, evaluates the result
// and frees the group; then, when prefetching, starts the next layer's load.
mx::array stream_one_layer(mx::array h, int layer, ModelPersister& persister,
                           PrefetchWorker& worker, const LayerLayout& layout,
                           const ModelConfig& config, const StreamConfig& stream, bool metrics,
                           const StreamedLayers& layers = llama_streamed_layers());
// Pre-norm Llama attention and feed-forward, each added to its input.
mx::array residual_decoder_block(mx::array h, const WeightMap& weights, int layer,
                                 const LayerLayout& layout, const ModelConfig& config);
// The last position, normalised with the "norm" group.
mx::array stream_final_norm(const mx::array& h, ModelPersister& persister,
                            const LayerLayout& layout, const ModelConfig& config, bool metrics,
                            const StreamedLayers& layers = llama_streamed_layers());
// The output projection: the held embedding when tied, else the "head" group. With metrics the
// logits are evaluated and the prefill time since `t0` is stored; without, they stay lazy.
mx::array stream_lm_head(const mx::array& x, const WeightMap& held, ModelPersister& persister,
                         const LayerLayout& layout, const ModelConfig& config, bool metrics,
                         StreamClock::time_point t0,
                         const StreamedLayers& layers = llama_streamed_layers());

// "[mlx-tarvo] stream layer <layer+1>/<count>" on standard error.
void note_stream_layer(int layer, int count);
// One metrics row: load t1..t2, compute t2..t3, release t3..t4.
void record_layer_metric(const std::string& key, StreamClock::time_point t1,
                         StreamClock::time_point t2, StreamClock::time_point t3,
                         StreamClock::time_point t4, uint64_t bytes, bool prefetched);

}  // namespace quon
