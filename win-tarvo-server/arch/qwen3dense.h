// Dense Qwen 3: forward pass, its layers, the attention cache of the running sequence and the
// snapshot pair that saves and restores that cache.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "win-tarvo-server/foundation/mx.h"
#include "win-tarvo-server/generate/arch_registry.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/stream/stream_settings.h"

namespace quon::qwen3dense {

extern std::vector<mx::array> k_caches;
extern std::vector<mx::array> v_caches;
extern int32_t cache_len;

// The whole cache at one moment. It shares the cache's arrays, which later forwards never
// change, so it costs no copy.
struct DenseKvSnap : ArchCacheSnapshot {
  std::vector<mx::array> saved_k;
  std::vector<mx::array> saved_v;
  int32_t saved_len = 0;
};

// Registers the save/restore pair unless a pair is in force (a load clears it).
void register_forward_snapshot_once();

mx::array forward(const mx::array& tokens, const WeightMap& weights, const ModelConfig& config);

mx::array embed_tokens(const WeightMap& weights, const mx::array& tokens,
                       const ModelConfig& config);
// Always with epsilon 1e-6, whatever the configuration says.
mx::array rms_norm(const mx::array& x, const mx::array& weight);
mx::array forward_output(const mx::array& h, const WeightMap& weights, const ModelConfig& config,
                         int32_t n_tokens);

void reset_cache(int n_layers);
mx::array attention(const mx::array& x, const WeightMap& weights, int layer,
                    const ModelConfig& config);
std::tuple<mx::array, mx::array, mx::array> attn_qkv_rope(
    const mx::array& x, const WeightMap& weights, const std::string& prefix,
    const ModelConfig& config, int n_tokens, int n_heads, int n_kv_heads, int head_dim);

mx::array qlinear(const mx::array& x, const WeightMap& weights, const std::string& name,
                  const ModelConfig& config);
mx::array dense_mlp(const mx::array& x, const WeightMap& weights, int layer,
                    const ModelConfig& config);

}  // namespace quon::qwen3dense
