// The routed-expert products of one mixture-of-experts block: every token through its k
// chosen experts (SwiGLU, three packed projections stacked over the experts) with one gathered
// quantised product per projection, combined with the router weights.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "win-tarvo-server/arch/qwen35moe/forward.h"
#include "win-tarvo-server/arch/qwen35moe/stream_experts.h"
#include "win-tarvo-server/foundation/mx.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/model/weight_map.h"

namespace quon::qwen35moe {

// How rows and expert ids reach the gathered products. From 64 (token, slot) pairs on they
// are sorted by expert id, so that rows of one expert run together.
struct MoeSortPlan {
  mx::array rows{0};                       // unsorted: [N, 1, 1, H]; sorted: [N·k, 1, H]
  mx::array experts{0};                    // unsorted: [N, k]; sorted: ascending, [N·k]
  std::optional<mx::array> inverse_order;  // sorted only: sorted position -> (token, slot)
  bool sorted = false;
};

// x [N, H] normalised; prefix "...layers.<i>.mlp". Expert tensors from `streamed` when given
// (ids its local_indices), else from the weight map under prefix + ".switch_mlp.". Feeds the
// calibration statistics with the outputs before weighting. Returns [N, H].
mx::array moe_gather(const mx::array& x, const WeightMap& weights, const std::string& prefix,
                     const ModelConfig& config, const MoeRoute& route,
                     const std::optional<StreamedExperts>& streamed, int32_t layer);

// x the expanded input [N, 1, 1, H], expert_ids [N, k].
MoeSortPlan moe_sort_plan(const mx::array& x, const mx::array& expert_ids, int32_t n, int32_t k);

// Back to (token, slot) order: [n, k, W].
mx::array moe_unsort(const mx::array& y, const MoeSortPlan& plan, int32_t n, int32_t k);

// The same block one slot at a time with plain quantised products over per-token copies of
// the experts' weights; every stacked tensor (biases included) is required.
mx::array moe_switch(const mx::array& x, const WeightMap& weights, const std::string& prefix,
                     const ModelConfig& config, const MoeRoute& route);

}  // namespace quon::qwen35moe
