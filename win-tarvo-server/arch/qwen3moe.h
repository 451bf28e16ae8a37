// Qwen 3 with mixture-of-experts layers: forward pass, its layers, the attention cache of the
// running sequence, the sparse expert block (also the Mixtral layers of the Llama family) and
// the streamed form of its expert tensors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "win-tarvo-server/foundation/mx.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/stream/moe/expert_cache.h"
#include "win-tarvo-server/stream/stream_settings.h"

namespace quon::qwen3moe {

extern std::vector<mx::array> k_caches;
extern std::vector<mx::array> v_caches;
extern int32_t cache_len;

mx::array forward(const mx::array& tokens, const WeightMap& weights, const ModelConfig& config);

// Only a quantised table: "model.embed_tokens.weight" and ".scales" are both required.
mx::array embed_tokens(const WeightMap& weights, const mx::array& tokens,
                       const ModelConfig& config);
// Always with epsilon 1e-6.
mx::array rms_norm(const mx::array& x, const mx::array& weight);
mx::array forward_output(const mx::array& h, const WeightMap& weights, const ModelConfig& config,
                         int32_t n_tokens);
void reset_cache(int n_layers);
mx::array attention(const mx::array& x, const WeightMap& weights, int layer,
                    const ModelConfig& config);
mx::array qlinear(const mx::array& x, const WeightMap& weights, const std::string& name,
                  const ModelConfig& config);

// --- the expert block ---------------------------------------------------------------------------
struct MoeRoute {
  mx::array inds;    // [N, k] expert ids, best first (uint32)
  mx::array scores;  // [N, k] routing weights
  int32_t rows = 0;
  int32_t top_k = 0;
};

struct StreamedExperts {
  mx::array local_inds;                                // [N, k] positions in the stacks (int32)
  std::unordered_map<std::string, mx::array> stacked;  // suffix -> the batch's experts, ascending
};

// "model.layers.L.block_sparse_moe." when the layer has that router, else "model.layers.L.mlp.".
std::string moe_prefix(const WeightMap& weights, int32_t layer);
MoeRoute moe_route(const mx::array& x, const WeightMap& weights, int32_t layer,
                   const ModelConfig& config);
mx::array moe_gather(const mx::array& x, const WeightMap& weights, int32_t layer,
                     const ModelConfig& config, const MoeRoute& route,
                     const std::optional<StreamedExperts>& streamed);
// x [N, H] -> [N, H]: route, (streamed experts when QETA_MOE_STREAM is set), gathered SwiGLU.
mx::array moe_mlp(const mx::array& x, const WeightMap& weights, int32_t layer,
                  const ModelConfig& config);

// --- streamed experts ---------------------------------------------------------------------------
// The map the cache's loader reads; set by every expert_cache call, not owned.
extern const WeightMap* g_expert_weights;

StreamedExperts stream_experts(const WeightMap& weights, int32_t layer, const mx::array& inds,
                               const ModelConfig& config);
// gate/up/down_proj, each ".weight", ".scales" and, when the map has it, ".biases".
std::vector<std::string> expert_suffixes(const WeightMap& weights, const std::string& base);
// The process-wide cache, created on the first call with the applied RAM budget plan's expert
// cap, else QETA_MOE_ECAP, else 8.
ExpertCache& expert_cache(const WeightMap& weights);
// One expert's slice of a stacked tensor of g_expert_weights; a mapped stack is read for that
// expert alone.
mx::array load_one_expert(int32_t layer, const std::string& suffix, int32_t expert);
// Empties the cache when it exists (every model load does, so no expert of an earlier model is
// handed out for the same layer, expert and suffix).
void clear_expert_cache();

}  // namespace quon::qwen3moe
