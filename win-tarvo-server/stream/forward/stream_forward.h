// The generic streamed decoder forward: the embedding group, then each decoder layer's group,
// then the final norm and the output head are loaded through a persister one at a time, run
// with the Llama layer functions and released before the next group is loaded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "win-tarvo-server/foundation/mx.h"
#include "win-tarvo-server/model/layer_layout.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/stream/persister.h"
#include "win-tarvo-server/stream/prefetch_worker.h"
#include "win-tarvo-server/stream/stream_settings.h"

namespace quon {

// Logits of the last token, one row. Appends to the Llama attention caches and advances their
// length, so that later (also streamed) steps continue from them.
mx::array stream_forward(const mx::array& tokens, ModelPersister& persister,
                         const LayerLayout& layout, const ModelConfig& config,
                         const StreamConfig& stream);

// Loads "embed" into `held` and looks the tokens up; `held` keeps the group only when the
// embeddings stay resident or serve as the tied output head.
mx::array load_stream_embed(const mx::array& tokens, ModelPersister& persister,
                            const ModelConfig& config, const StreamConfig& stream,
                            const LayerLayout& layout, WeightMap& held);
// Rows of "model.embed_tokens" at the token ids; a packed table is dequantised first.
mx::array embed_tokens(const WeightMap& weights, const mx::array& tokens,
                       const ModelConfig& config);
// Loads "layer.<i>" (through the worker when prefetching), runs the block, evaluates the result
// and frees the group; then, when prefetching, starts the next layer's load.
mx::array stream_one_layer(mx::array h, int layer, ModelPersister& persister,
                           PrefetchWorker& worker, const LayerLayout& layout,
                           const ModelConfig& config, const StreamConfig& stream);
// Pre-norm attention and feed-forward, each added to its input.
mx::array residual_decoder_block(mx::array h, const WeightMap& weights, int layer,
                                 const LayerLayout& layout, const ModelConfig& config);
// The last position, normalised with the "norm" group.
mx::array stream_final_norm(const mx::array& h, ModelPersister& persister,
                            const LayerLayout& layout, const ModelConfig& config);
// The output projection: the held embedding when tied, else the "head" group.
mx::array stream_lm_head(const mx::array& x, const WeightMap& held, ModelPersister& persister,
                         const LayerLayout& layout, const ModelConfig& config);

// Evaluates every array of the map on the host, restoring the default device and stream.
void materialize(const WeightMap& weights);
uint64_t wm_nbytes(const WeightMap& weights);
// "[mlx-tarvo] stream layer <layer+1>/<count>" on standard error.
void note_stream_layer(int layer, int count);

}  // namespace quon
