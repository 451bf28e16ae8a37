// The feed-forward half of every Qwen4Exp decoder layer: a routed mixture of experts read expert
// by expert from the checkpoint shards into a bounded process-wide cache, plus an always-active
// shared expert.
#pragma once

#include <string>

#include "win-tarvo-server/foundation/mx.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/model/weight_map.h"
#include "win-tarvo-server/stream/moe/expert_cache.h"

namespace quon::qwen4exp {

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

int expert_cap(const ModelConfig& config);

ExpertCache& expert_cache(const WeightMap& weights, const ModelConfig& config);

mx::array routed_chunked(const mx::array& x, const Route& route, ExpertCache& cache, int cap,
                         int layer, const ModelConfig& config);

mx::array routed_experts(const mx::array& x, const Route& route, ExpertCache& cache, int layer,
                         const ModelConfig& config);

mx::array shared_expert(const mx::array& x, const WeightMap& weights, const std::string& prefix,
                        const ModelConfig& config);

}  // namespace quon::qwen4exp
