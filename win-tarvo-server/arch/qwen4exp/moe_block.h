// The feed-forward half of every Qwen4Exp decoder layer: a routed mixture of experts read expert
// by expert from the checkpoint shards into a bounded process-wide cache, plus an always-active
// shared expert.
#pragma once

#include <string>
#include <vector>

#include "win-tarvo-server/foundation/mx.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/model/weight_map.h"
#include "win-tarvo-server/stream/moe/expert_cache.h"

namespace quon::qwen4exp {

// The routed-expert tensors of a layer, under its prefix + ".mlp.switch_mlp.", each stacked over
// the experts and read one expert's row at a time.
inline const std::vector<std::string> kSuffixes{
    "gate_proj.weight", "gate_proj.scales", "gate_proj.biases", "up_proj.weight",  "up_proj.scales",
    "up_proj.biases",   "down_proj.weight", "down_proj.scales", "down_proj.biases"};

// One call's routing: the k chosen experts of each token in selection order (int32 [T, k]) and
// their mixing weights (float32 [T, k], each row summing to 1).
struct Route {
  mx::array ids;
  mx::array weights;
};

// x [T, H] through the layer's experts; prefix is "language_model.model.layers.<i>".
mx::array moe_block(const mx::array& x, const WeightMap& weights, const std::string& prefix,
                    int layer, const ModelConfig& config);

// prefix is the layer prefix followed by ".mlp".
Route route(const mx::array& x, const WeightMap& weights, const std::string& prefix,
            const ModelConfig& config);

// max(4 k, the configured expert cap).
int expert_cap(const ModelConfig& config);

// The process-wide cache of routed experts, made at the first call after a model load with
// expert_cap(config) experts per layer; every call points its loader at `weights`.
ExpertCache& expert_cache(const WeightMap& weights, const ModelConfig& config);
// Drops the cache with every expert it holds and forgets the weight map, so the next model gets
// a cache of its own size and none of the previous model's experts. Runs at every model load.
void reset_expert_cache();
// Forgets the weight map only, before the server frees or moves it.
void forget_expert_weights();

// Runs routed_experts on chunks of max(1, cap / k) tokens when the call routes more than cap
// (token, expert) pairs, each chunk materialised before the next; otherwise on the whole call.
mx::array routed_chunked(const mx::array& x, const Route& route, ExpertCache& cache, int cap,
                         int layer, const ModelConfig& config);

// The routed mixture of the call's chosen experts, materialised. With QETA_ROUTE_TRACE naming a
// file, appends one line {"layer":L,"ids":[...]} of the call's ids in row-major order.
mx::array routed_experts(const mx::array& x, const Route& route, ExpertCache& cache, int layer,
                         const ModelConfig& config);

mx::array shared_expert(const mx::array& x, const WeightMap& weights, const std::string& prefix,
                        const ModelConfig& config);

}  // namespace quon::qwen4exp
