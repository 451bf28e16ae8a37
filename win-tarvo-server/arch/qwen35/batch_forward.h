// The continuous-batching forward of the dense hybrid model: one call advances every given
// row by its tokens (rows of one count, or a prompt's piece beside decoding rows) and returns each
// row's next-token logits. Rows keep their caches in their own row states; the call moves them
// out, runs the stack and moves them back.
#pragma once

#include <cstdint>
#include <vector>

#include "win-tarvo-server/arch/qwen35/full_attn_batch.h"
#include "win-tarvo-server/arch/qwen35/layer_cache.h"
#include "win-tarvo-server/arch/qwen35/row_state.h"
#include "win-tarvo-server/foundation/mx.h"
#include "win-tarvo-server/generate/arch_registry.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/model/weight_map.h"

namespace quon::qwen35 {

using RowCaches = std::vector<std::vector<LayerCache>>;

// tokens: B one-dimensional arrays (any integer type), of one length T or of several (a prompt's
// piece beside decoding rows; then no prefix reuse); rows: B Qwen35RowStates. Returns [B, V]
// (evaluated): row b's logits after its last token, the bits it gets alone. A failure
// leaves the rows without caches (their token_ids already hold the call's tokens): such rows
// cannot go on.
mx::array batch_forward(const std::vector<mx::array>& tokens,
                        const std::vector<ArchRowState*>& rows, const WeightMap& weights,
                        const ModelConfig& config);

// Appends the tokens to each row's token_ids, moves its caches out and copies its offset.
void unwrap_batch_rows(const std::vector<mx::array>& tokens, const std::vector<ArchRowState*>& rows,
                       RowCaches& row_caches, std::vector<int32_t>& row_offsets);
void append_tokens(std::vector<int32_t>& ids, const mx::array& tokens);
// Moves the caches back and stores the offsets; `reused` marks row 0's prefix as done.
void writeback_batch_rows(const std::vector<ArchRowState*>& rows, RowCaches& row_caches,
                          const std::vector<int32_t>& row_offsets, bool reused);

// The stack over the rows' caches: embedding, every decoder layer, final norm and head. A row
// whose cache vector is not one record per layer starts from empty records. Adds each row's
// token count to its offset. `paging` goes unchanged to the full-attention layers; rows of
// different lengths are taken only without it.
mx::array forward_batch(const std::vector<mx::array>& tokens, RowCaches& row_caches,
                        std::vector<int32_t>& row_offsets, const WeightMap& weights,
                        const ModelConfig& config, const KVPagingCtx* paging);

mx::array forward_batch_embed_stack(const std::vector<mx::array>& tokens, const WeightMap& weights,
                                    const ModelConfig& config, int32_t B, int32_t T);
mx::array forward_batch_layer_stack(mx::array x, int32_t B, int32_t T, int32_t D,
                                    RowCaches& row_caches, const std::vector<int32_t>& row_offsets,
                                    const WeightMap& weights, const ModelConfig& config,
                                    const KVPagingCtx* paging);
mx::array forward_batch_one_layer(const mx::array& x, int32_t layer, int32_t B, int32_t T,
                                  int32_t D, RowCaches& row_caches,
                                  const std::vector<int32_t>& row_offsets, const WeightMap& weights,
                                  const ModelConfig& config, const KVPagingCtx* paging);
mx::array forward_batch_lm_head(const mx::array& x, int32_t B, int32_t T, int32_t D,
                                const WeightMap& weights, const ModelConfig& config);

}  // namespace quon::qwen35
