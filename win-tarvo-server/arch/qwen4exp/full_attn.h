// Qwen4Exp's dense attention layer: grouped-query causal attention with a per-head sigmoid gate
// folded into the query projection, (1 + weight) query and key norms and a rotary embedding on the
// leading part of each head, over keys and values cached per layer. It serves contexts up to the
// configured indexer budget; a longer one needs the sparse indexer, which this server lacks.
#pragma once

#include <string>

#include "win-tarvo-server/arch/qwen4exp/seq_state.h"

namespace quon::qwen4exp {

// x [T, hidden] at sequence position `pos` -> [T, hidden]. Appends the call's keys and values to
// the cache before attending. Throws before touching anything when pos + T passes the budget.
mx::array full_attn(const mx::array& x, const WeightMap& weights, const std::string& prefix,
                    const ModelConfig& config, LayerCache& cache, int pos);

}  // namespace quon::qwen4exp
