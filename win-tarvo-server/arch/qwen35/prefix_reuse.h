// Cross-request reuse of prefill state in the batched forward: the one entry batch_forward
// calls, and the end of a row's life.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "win-tarvo-server/arch/qwen35/layer_cache.h"
#include "win-tarvo-server/foundation/mx.h"
#include "win-tarvo-server/generate/arch_registry.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/model/weight_map.h"

namespace quon::qwen35 {

// Called by batch_forward for every call, after each row's tokens were appended to its
// token_ids and its caches and offset were moved into `row_caches` and `row_offsets` (rows in
// call order; every element of `rows` is a Qwen35RowState), and before anything has run.
// `tokens` is the call's own copy of the token arrays and may be replaced.
//
// Returns nothing when reuse does not take the call; batch_forward then runs
// forward_batch(tokens, row_caches, row_offsets, weights, config, nullptr) itself. Returns the
// call's logits [B, V] (evaluated) when reuse took the call: it has run the forward itself
// (forward_batch, batch_forward.h), possibly over fewer tokens after restoring a prefix, and
// left the caches and offsets as they are after all of the call's tokens. batch_forward then
// writes the rows back and marks row 0's prefix_done.
std::optional<mx::array> prefix_reuse_before_prefill(
    const std::vector<ArchRowState*>& rows, std::vector<mx::array>& tokens,
    std::vector<std::vector<LayerCache>>& row_caches, std::vector<int32_t>& row_offsets,
    const WeightMap& weights, const ModelConfig& config);

// A row state with this id is being destroyed (on whatever thread dropped its last holder).
void prefix_reuse_row_ended(uint64_t seq_id) noexcept;

}  // namespace quon::qwen35
