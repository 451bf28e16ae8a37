// The single-sequence forward of the hybrid mixture-of-experts model: the dense hybrid's layers
// (full attention or gated DeltaNet per layer) whose feed-forward block is a routed mixture of
// experts beside a gated shared expert. Sequence state, snapshots and the output stage are the
// dense forward's.
#pragma once

#include <cstdint>
#include <string>

#include "win-tarvo-server/arch/qwen35/layer_cache.h"
#include "win-tarvo-server/foundation/mx.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/model/weight_map.h"

namespace quon::qwen35moe {

// The routing decision of one call of an expert block.
struct MoeRoute {
  mx::array indices{0};  // [N, k] uint32 expert ids, most probable first (no gradient)
  mx::array weights{0};  // [N, k] renormalised router weights, the router output's type
  int32_t tokens = 0;    // N
  int32_t top_k = 0;     // k
};

// QETA_FWD_TRACE present (any value): trace lines on standard error. Read once.
bool fwd_trace_on();

// tokens [S] of the active sequence -> the logits the dense output stage gives.
mx::array forward(const mx::array& tokens, const WeightMap& weights, const ModelConfig& config);

mx::array forward_decoder_layer(mx::array h, const WeightMap& weights, const ModelConfig& config,
                                qwen35::LayerCache& cache, int32_t offset, int32_t layer);

// x [N, H] normalised; prefix "language_model.model.layers.<i>.mlp". Routed experts plus the
// gated shared expert, [N, H].
mx::array moe_mlp(const mx::array& x, const WeightMap& weights, const std::string& prefix,
                  const ModelConfig& config, int32_t layer);

MoeRoute moe_route(const mx::array& x, const WeightMap& weights, const std::string& prefix,
                   const ModelConfig& config);

mx::array moe_shared(const mx::array& x, const WeightMap& weights, const std::string& prefix,
                     const ModelConfig& config);

// Expert streaming needs a GPU device, which this build never has. Tests that drive the
// streaming path through the forward say here that one is there (true) or put the device
// check back (false); host-only compute is not changed by it.
void set_expert_streaming_override_for_test(bool gpu_present);

}  // namespace quon::qwen35moe
