// One expert's tensors of a mixture-of-experts layer, the process-wide expert cache that holds
// them, and the stacks of a batch's experts built from the cache.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "win-tarvo-server/foundation/mx.h"
#include "win-tarvo-server/model/weight_map.h"
#include "win-tarvo-server/stream/moe/expert_cache.h"

namespace quon {
struct RamBudgetPlan;
struct MoeStreamConfig;
}  // namespace quon

namespace quon::qwen35moe {

// "language_model.model.layers.<layer>.mlp.switch_mlp.": every expert tensor of the layer is
// this followed by a suffix, and a per-expert one also by the expert's tag.
std::string expert_prefix(int32_t layer);
// ".e%03d": expert 7 is ".e007", expert 1234 ".e1234".
std::string expert_tag(int32_t expert);

// The weight map the cache's loader and the prefetch hints read; set by every expert_cache call,
// cleared when a model loads. Not owned. Written with release, read with acquire.
extern std::atomic<const WeightMap*> g_expert_weights;

// gate_proj, up_proj, down_proj, each ".weight", ".scales" and, when the layer has them stacked
// or as expert 0's own tensor, ".biases": six or nine suffixes.
std::vector<std::string> expert_suffixes(const WeightMap& weights, const std::string& prefix);

// One expert's slab for a suffix from the map behind g_expert_weights: its own ".e%03d" tensor
// (row-contiguous) when there is one, else its entry of the stacked tensor, read alone when the
// stack is still unread. Throws "weight missing: <prefix><suffix>" when neither exists.
mx::array load_one_expert(int32_t layer, const std::string& suffix, int32_t expert);

// Experts per layer of the cache: the applied plan's cap when there is one, else the stream
// settings' cap; never below 1.
int32_t expert_cache_capacity(const RamBudgetPlan* plan, const MoeStreamConfig& stream);

// The process-wide cache, built at the first call with the capacity above and load_one_expert
// as its loader; later calls keep that capacity. Records `weights` in g_expert_weights first.
ExpertCache& expert_cache(const WeightMap& weights);

// For each suffix, the experts' slabs (loaded through the cache) stacked on a new leading axis
// on `device`: [experts.size(), ...], row j being experts[j].
std::vector<mx::array> cached_slab_stacks(const WeightMap& weights, int32_t layer,
                                          const std::vector<int32_t>& experts,
                                          const std::vector<std::string>& suffixes,
                                          const mx::Device& device);

// Lets go of the current weight map: clears g_expert_weights, waits until no queued prefetch
// hint can still read the map, and empties the expert cache. Runs before the server frees or
// moves a loaded weight map (unload, reload, installing a fresh load) and at every model load.
void forget_expert_weights();

}  // namespace quon::qwen35moe
