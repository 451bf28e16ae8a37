// DeepSeek-V2: multi-head latent attention over a latent cache, YaRN rotary scaling, and a
// softmax-routed expert block with shared experts. One sequence at a time; no batched forward,
// layer streaming or cache snapshots.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "win-tarvo-server/foundation/mx.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/stream/stream_settings.h"

namespace quon::deepseek2 {

// --- the latent cache of the running sequence -------------------------------------------------
// Per layer: the normalised key-value latents [T, kv_lora_rank] and the rotated positional keys
// [T, qk_rope_head_dim]; a [0] placeholder until the layer first runs.
extern std::vector<mx::array> latent_cache;
extern std::vector<mx::array> rope_cache;
extern int32_t cache_len;

void reset_cache(int n_layers);
// Appends the L new tokens of x [L, hidden] to the layer's two entries, keys rotated from
// cache_len. A layer the lists were not sized for is an error.
void write_latent(const mx::array& x, const WeightMap& weights, int32_t layer,
                  const ModelConfig& config);
int32_t cached_values_per_token(const MlaConfig& mla);
int32_t full_kv_values_per_token(const MlaConfig& mla, int32_t n_heads);

// --- weights, linear, norms -------------------------------------------------------------------
// Throws std::runtime_error("deepseek2: missing weight '" + key + "'").
const mx::array& W(const WeightMap& weights, const std::string& key);
// The shared dispatch: low-rank returned bare, packed or dense with an optional ".bias", no
// adapter.
mx::array linear(const mx::array& x, const WeightMap& weights, const std::string& name,
                 const ModelConfig& config);
mx::array rms_norm(const mx::array& x, const mx::array& weight, const ModelConfig& config);
mx::array embed_tokens(const WeightMap& weights, const mx::array& tokens,
                       const ModelConfig& config);
mx::array dense_mlp(const mx::array& x, const WeightMap& weights, const std::string& prefix,
                    const ModelConfig& config);
mx::array moe_mlp(const mx::array& x, const WeightMap& weights, int32_t layer,
                  const ModelConfig& config);

// --- forward ------------------------------------------------------------------------------------
mx::array forward(const mx::array& tokens, const WeightMap& weights, const ModelConfig& config);
// Adds T to cache_len; logits of the last row only, or of every row (the all-logits flag, which
// it clears).
mx::array forward_output(const mx::array& h, const WeightMap& weights, const ModelConfig& config,
                         int32_t n_tokens);
// Layers below first_k_dense_replace run the dense MLP, the rest the expert block.
bool is_dense_layer(const ModelConfig& config, int32_t layer);

// --- latent attention ---------------------------------------------------------------------------
mx::array attention(const mx::array& x, const WeightMap& weights, int32_t layer,
                    const ModelConfig& config);
mx::array mla_project_q(const mx::array& x, const WeightMap& weights, const std::string& prefix,
                        const ModelConfig& config, int32_t L, int32_t H, int32_t N, int32_t P);
// The dense "kv_b_proj" matrix [H·(N + V), R], dequantised when packed.
mx::array kv_b_matrix(const WeightMap& weights, const std::string& prefix,
                      const ModelConfig& config);
// The absorbed path keeps each layer's dense matrix of a packed "kv_b_proj" after its first
// use; every model load empties that table.
void clear_kv_b_cache();
mx::array attend_absorbed(const mx::array& q, int32_t layer, const WeightMap& weights,
                          const ModelConfig& config);
mx::array attend_unabsorbed(const mx::array& q, int32_t layer, const WeightMap& weights,
                            const ModelConfig& config);
mx::array causal_mask(const mx::array& s, int32_t L, int32_t T);
// The path for L new tokens given the value of QETA_MLA_ABSORB (null when unset).
bool absorbed_path(const char* absorb_env, int32_t L);

// --- rotary embedding ---------------------------------------------------------------------------
mx::array apply_rope(const mx::array& x, int32_t offset, const ModelConfig& config);
mx::array yarn_freqs(int32_t dims, float base, float s, float C, float beta_fast, float beta_slow);
// The pair range that blends between unscaled and scaled frequencies.
struct YarnRange {
  int32_t low = 0;
  int32_t high = 0;
};
YarnRange yarn_range(int32_t dims, float base, float C, float beta_fast, float beta_slow);
float yarn_mscale(float s, float m);
float attn_scale(const ModelConfig& config);
// The magnitude ratio applied to the positional parts before rotation.
float yarn_ratio(const MlaConfig& mla);

namespace detail {
// The layer's entry of a cache list; an error for a layer the list was not sized for.
mx::array& cache_slot(std::vector<mx::array>& list, int32_t layer);
// The configuration's latent-attention record; an error naming the widths when it has none.
const MlaConfig& need_mla(const ModelConfig& config);
}  // namespace detail

}  // namespace quon::deepseek2
