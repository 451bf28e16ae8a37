// The weight stream of one request, the guard that makes it the model thread's current one, the
// forward-path decision (resident weights, or streamed group by group from a persister) and the
// prefill entry through which every forward of a single-sequence request runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "win-tarvo-server/generate/arch_registry.h"
#include "win-tarvo-server/model/layer_layout.h"
#include "win-tarvo-server/stream/persister.h"
#include "win-tarvo-server/stream/stream_settings.h"

namespace quon {

// Built once per request that streams, then only read.
struct WeightStreamContext {
  ModelPersister* persister = nullptr;  // not owned; outlives the context
  LayerLayout layout;
  StreamConfig stream;
  bool enabled = false;  // a context with enabled false counts as none
  bool forced = false;   // the merged mode was On
};

enum class ForwardPath : int32_t { Resident = 0, Streamed = 1 };

struct ForwardDecision {
  int32_t path = 0;        // ForwardPath: 0 resident, 1 streamed
  bool fell_back = false;  // streaming was asked for but the architecture cannot stream
  std::string reason;      // "streaming: ..." or "fell back to resident: ..."; empty when resident
};

// The request the thread is serving streams through this context; null while the weights are
// resident. Only ScopedWeightStream sets it.
extern thread_local const WeightStreamContext* g_weight_stream;

// Makes `ctx` (may be null) the thread's current context for the guard's lifetime and puts the
// previous one back when it ends, also when an exception passes.
class ScopedWeightStream {
 public:
  explicit ScopedWeightStream(const WeightStreamContext* ctx) : saved_(g_weight_stream) {
    g_weight_stream = ctx;
  }
  ~ScopedWeightStream() { g_weight_stream = saved_; }
  ScopedWeightStream(const ScopedWeightStream&) = delete;
  ScopedWeightStream& operator=(const ScopedWeightStream&) = delete;

 private:
  const WeightStreamContext* saved_;
};

// Nothing when the policy of the settings' mode does not stream a model of `model_bytes`, or
// when there is no persister. No input or output.
std::optional<WeightStreamContext> build_stream_context(const WeightStreamSettings& settings,
                                                        const LayerLayout& layout,
                                                        ModelPersister* persister,
                                                        uint64_t model_bytes);

// Resident without a context; streamed when the layout can stream; resident with the fall-back
// flag when it cannot and streaming is not forced; a forced stream that is impossible throws.
ForwardDecision select_forward_path(const WeightStreamContext* ctx);

// A streamed decision runs the architecture's registered streamed forward over the context's
// persister (an architecture without one throws); any other decision calls `forward` on the
// resident weights.
mx::array run_prefill(const ForwardDecision& decision, const mx::array& tokens,
                      const WeightMap& weights, const ModelConfig& config,
                      const ArchForwardFn& forward, const WeightStreamContext* ctx);

// The path of the thread's last run_prefill.
ForwardPath last_forward_path();

// The layout weight streaming would use for this model. An architecture whose layers no
// registered streamed forward computes is not streamable, with a reason that names it.
LayerLayout detect_stream_capability(const ModelConfig& config, const std::string& packs_dir);

}  // namespace quon
