// Stream context, forward-path decision and prefill entry.
#include "win-tarvo-server/generate/forward_path.h"

#include <stdexcept>

#include "win-tarvo-server/model/arch_compat.h"

namespace quon {

// Each thread starts with null, so a thread on which no guard was made counts as having no stream,
// and one thread's guard never changes what another thread sees.
thread_local const WeightStreamContext* g_weight_stream = nullptr;

namespace {
// Written by run_prefill alone; a thread that has not run a prefill yet reads Resident.
thread_local ForwardPath s_last_path = ForwardPath::Resident;

// Shared by detect_stream_capability, which stores it as the layout's reason, and run_prefill,
// which throws it, so both report the same cause.
std::string no_stream_forward(const std::string& arch) {
  return "architecture '" + arch + "' has no streamed forward that computes its layers";
}
}  // namespace

std::optional<WeightStreamContext> build_stream_context(const WeightStreamSettings& settings,
                                                        const LayerLayout& layout,
                                                        ModelPersister* persister,
                                                        uint64_t model_bytes) {
  const StreamPolicy policy =
      resolve_stream_policy(settings.mode, model_bytes, settings.budget_bytes);
  // A missing persister gives no context even when the policy is forced, so the errors for a
  // forced stream arise only once a context exists.
  if (!policy.stream || persister == nullptr) return std::nullopt;
  WeightStreamContext ctx;
  // Only the pointer is kept here, while the layout below is copied, so the context depends on the
  // caller for the persister but not for the layout object.
  ctx.persister = persister;
  ctx.layout = layout;
  ctx.stream.budget_bytes = settings.budget_bytes;
  ctx.stream.tier = settings.tier;
  ctx.stream.prefetch = settings.prefetch;
  ctx.stream.resident_embed = settings.resident_embed;
  ctx.enabled = true;
  ctx.forced = policy.forced;
  return ctx;
}

ForwardDecision select_forward_path(const WeightStreamContext* ctx) {
  ForwardDecision d;
  // The default decision is path 0 with an empty reason and no fall-back flag: streaming was not
  // asked for, which differs from a fall-back.
  if (ctx == nullptr || !ctx->enabled) return d;
  if (ctx->forced) {
    // Tested before streamability, so a forced request that fails on both counts reports the
    // embedding conflict.
    if (!ctx->stream.resident_embed && ctx->layout.tied) {
      throw std::runtime_error(
          "weight-streaming: non-resident embeddings impossible for a tied-embedding model "
          "(embed table is reused as lm_head)");
    }
    if (!ctx->layout.streamable) {
      throw std::runtime_error("weight-streaming unsupported: " + ctx->layout.reason);
    }
  } else if (!ctx->layout.streamable) {
    d.fell_back = true;
    d.reason = "fell back to resident: " + ctx->layout.reason;
    return d;
  }
  d.path = static_cast<int32_t>(ForwardPath::Streamed);
  d.reason = "streaming: " + ctx->layout.family;
  return d;
}

mx::array run_prefill(const ForwardDecision& decision, const mx::array& tokens,
                      const WeightMap& weights, const ModelConfig& config,
                      const ArchForwardFn& forward, const WeightStreamContext* ctx) {
  if (decision.path == static_cast<int32_t>(ForwardPath::Streamed)) {
    // Recorded before the checks and the forward run, so last_forward_path still names the
    // attempted path after an exception.
    s_last_path = ForwardPath::Streamed;
    // A streamed decision comes from select_forward_path over this same context; without one
    // there is no persister to read from, which must not become a null dereference.
    if (ctx == nullptr || ctx->persister == nullptr) {
      throw std::runtime_error("weight-streaming: streamed forward without a weight stream");
    }
    // Only a forward that computes this architecture's own layers may stream it; the Llama
    // group loop over another family's weights would answer wrong tokens or fail midway.
    const ArchStreamFn* fn = arch_stream_fn(config.arch);
    if (fn == nullptr) {
      throw std::runtime_error("weight-streaming unsupported: " + no_stream_forward(config.arch));
    }
    // The weights argument plays no part on this path; the streamed forward gets the persister,
    // layout and stream settings from the context.
    return (*fn)(tokens, *ctx->persister, ctx->layout, config, ctx->stream);
  }
  s_last_path = ForwardPath::Resident;
  return forward(tokens, weights, config);
}

ForwardPath last_forward_path() { return s_last_path; }

LayerLayout detect_stream_capability(const ModelConfig& config, const std::string& packs_dir) {
  LayerLayout layout = resolve_arch_compat(config.arch, config.tie_word_embeddings, packs_dir);
  // Only a layout that still claims to be streamable is changed, so a refusal from
  // resolve_arch_compat keeps its own reason.
  if (layout.streamable && arch_stream_fn(config.arch) == nullptr) {
    layout.streamable = false;
    layout.reason = no_stream_forward(config.arch);
  }
  return layout;
}

}  // namespace quon
