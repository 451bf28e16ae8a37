// The full-attention sublayer for the rows of the continuous batch: the rows' products, norms,
// rotations and gates run over every row at once (per row where an arena pages the layer), each
// row's new keys and values go into its own cache, the rows' keys and values are padded to the
// longest, and one attention call covers every row under a mask that hides the padding and the
// future.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "win-tarvo-server/arch/qwen35/full_attn.h"
#include "win-tarvo-server/arch/qwen35/layer_cache.h"
#include "win-tarvo-server/foundation/mx.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/model/weight_map.h"

namespace quon {
class KVPageArena;
}

namespace quon::qwen35 {

// Puts every row's keys and values of the paged layers through an arena: the row's cache is
// stored under the row's key and then replaced by what the arena assembles from its pages.
struct KVPagingCtx {
  KVPageArena* arena = nullptr;
  std::vector<uint64_t> row_keys;                // the arena entry key of each row
  std::vector<std::vector<int32_t>> row_tokens;  // the ids whose state each row's cache holds
};

// The per-row projection: exactly full_attn_qkv (query, whole-cache keys and values, gate).
FullAttnQkv project_full_row(const mx::array& x, const WeightMap& weights,
                             const std::string& prefix, const ModelConfig& config,
                             LayerCache& cache, int32_t offset);

// Projects each row in order into its record of `layer` and appends its query [1, H, T, Dh],
// keys and values [1, KVH, L_b, Dh] and gate [T, H * Dh] to the four lists. With a paging
// context whose arena pages the layer, the row's keys and values go through the arena; a row
// the context does not cover, or whose entry the arena cannot give back, keeps its own.
void collect_full_batch_rows(const std::vector<mx::array>& xs,
                             std::vector<std::vector<LayerCache>>& row_caches,
                             const std::vector<int32_t>& offsets, int32_t layer,
                             const WeightMap& weights, const std::string& prefix,
                             const ModelConfig& config, const KVPagingCtx* paging,
                             std::vector<mx::array>& queries, std::vector<mx::array>& keys,
                             std::vector<mx::array>& values, std::vector<mx::array>& gates);

// Appends each row's keys and values, grown with zeros along the token axis to Lmax.
void pad_kv_rows(const std::vector<mx::array>& keys, const std::vector<mx::array>& values,
                 const std::vector<int32_t>& lengths, int32_t Lmax, int32_t KVH, int32_t Dh,
                 std::vector<mx::array>& padded_keys, std::vector<mx::array>& padded_values);

// The additive mask [B, 1, T, Lmax] as host floats (row, query, key): 0 where key j < L_b and
// j <= offsets[b] + t, -inf elsewhere.
std::vector<float> ragged_mask_values(const std::vector<int32_t>& lengths,
                                      const std::vector<int32_t>& offsets, int32_t T, int32_t Lmax);

// One attention call over every row: [B, H, T, Dh].
mx::array batched_ragged_sdpa(const std::vector<mx::array>& queries,
                              const std::vector<mx::array>& keys,
                              const std::vector<mx::array>& values,
                              const std::vector<int32_t>& offsets, const ModelConfig& config);

// Per row: sigmoid gate and output projection; [B, T, hidden].
mx::array gate_oproj_full_batch(const mx::array& attention, const std::vector<mx::array>& gates,
                                const WeightMap& weights, const std::string& prefix,
                                const ModelConfig& config, int32_t B, int32_t T, int32_t H,
                                int32_t Dh, int32_t hidden);

// xs: B rows [T, hidden] of one T; offsets: each row's cached tokens before the call. Returns
// [B, T, hidden] and grows every row's record of `layer` by T tokens.
mx::array full_attn_batch(const std::vector<mx::array>& xs,
                          std::vector<std::vector<LayerCache>>& row_caches,
                          const std::vector<int32_t>& offsets, int32_t layer,
                          const WeightMap& weights, const std::string& prefix,
                          const ModelConfig& config, const KVPagingCtx* paging);
// The same for the rows stacked: x [B * T, hidden], row r's tokens at r * T.
mx::array full_attn_stacked(const mx::array& x, int32_t B,
                            std::vector<std::vector<LayerCache>>& row_caches,
                            const std::vector<int32_t>& offsets, int32_t layer,
                            const WeightMap& weights, const std::string& prefix,
                            const ModelConfig& config, const KVPagingCtx* paging);

// xs: rows [T_b, hidden] of different lengths, without paging. The input and output products
// take every row's tokens in one call each; each run of neighbouring rows of one length shares
// one attention call as full_attn_batch's rows do, so every row keeps the bits it gets alone.
// Returns [sum T_b, hidden], the rows in order.
mx::array full_attn_mixed(const std::vector<mx::array>& xs,
                          std::vector<std::vector<LayerCache>>& row_caches,
                          const std::vector<int32_t>& offsets, int32_t layer,
                          const WeightMap& weights, const std::string& prefix,
                          const ModelConfig& config);

}  // namespace quon::qwen35
