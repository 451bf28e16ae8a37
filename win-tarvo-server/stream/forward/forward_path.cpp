// Forward-path decision and prefill entry.
#include "win-tarvo-server/stream/forward/forward_path.h"

#include <stdexcept>

namespace quon {

// Chooses between resident and streamed weights for a request and runs its prefill accordingly.
// The decision made by select_forward_path is passed to run_prefill, which also records the path
// that last_forward_path reports. The context pointer and the recorded path are separate for each
// thread.
thread_local WeightStreamContext* g_weight_stream = nullptr;

namespace {
thread_local int32_t t_last_path = 0;
}  // namespace

ForwardDecision select_forward_path(const WeightStreamContext* ctx) {
  ForwardDecision d;
  if (ctx == nullptr) return d;
  // Without a persister there is nothing to load from, so even a possible stream drops to the
  // forced check below.
  if (ctx->possible && ctx->persister != nullptr) {
    d.path = 1;
    d.reason = "streaming: " + ctx->reason;
    return d;
  }
  if (ctx->forced) {
    if (ctx->layout.tied && !ctx->possible) {
      throw std::runtime_error(
          "weight-streaming: non-resident embeddings impossible for a tied-embedding model "
          "(embed table is reused as lm_head)");
    }
    throw std::runtime_error("weight-streaming unsupported: " + ctx->reason);
  }
  d.fell_back = true;
  d.reason = "fell back to resident: " + ctx->reason;
  return d;
}

mx::array run_prefill(const ForwardDecision& decision, const mx::array& tokens,
                      const WeightMap& weights, const ModelConfig& config,
                      const ArchForwardFn& forward, WeightStreamContext* ctx) {
  if (decision.path == 1) {
    // Set before the checks, so last_forward_path reports 1 even if this call throws.
    t_last_path = 1;
    if (ctx == nullptr || ctx->persister == nullptr) {
      throw std::runtime_error("weight-streaming unsupported: no active weight stream");
    }
    if (const ArchStreamFn* fn = arch_stream_fn(config.arch)) {
      return (*fn)(tokens, *ctx->persister, ctx->layout, config, ctx->settings);
    }
    // No generic layer-by-layer streamed forward exists in this build.
    throw std::runtime_error("weight-streaming unsupported: no streamed forward for arch '" +
                             config.arch + "'");
  }
  t_last_path = 0;
  // Resident weights use the caller's forward; ctx is not touched.
  return forward(tokens, weights, config);
}

int32_t last_forward_path() { return t_last_path; }

}  // namespace quon
