// The forward-path decision of one request (resident weights, or streamed from the weight
// files) and the prefill entry through which every forward of a single-sequence request runs.
#pragma once

#include <cstdint>
#include <string>

#include "win-tarvo-server/generate/arch_registry.h"
#include "win-tarvo-server/model/layer_layout.h"

namespace quon {

struct ForwardDecision {
  int32_t path = 0;  // 0 resident, 1 streamed
  bool fell_back = false;
  std::string reason;  // "streaming: ..." or "fell back to resident: ..."; empty when resident
};

// The weight stream of the request the thread is serving.
struct WeightStreamContext {
  ModelPersister* persister = nullptr;
  LayerLayout layout;
  WeightStreamSettings settings;
  bool possible = false;  // the model's weights can be streamed at all
  bool forced = false;    // the request must stream
  std::string reason;
};

// Null while the weights are resident.
extern thread_local WeightStreamContext* g_weight_stream;

// Path 0 without a context; path 1 when streaming is possible, path 0 with the fall-back flag
// when it is not and not forced; a forced stream that is impossible throws.
ForwardDecision select_forward_path(const WeightStreamContext* ctx);

// Path 1 streams through the architecture's streamed forward; any other path calls `forward`
// on the resident weights.
mx::array run_prefill(const ForwardDecision& decision, const mx::array& tokens,
                      const WeightMap& weights, const ModelConfig& config,
                      const ArchForwardFn& forward, WeightStreamContext* ctx);

// The path of the thread's last forward: 0 resident, 1 streamed.
int32_t last_forward_path();

}  // namespace quon
