// The hybrid mixture-of-experts forward: its own layer loop with one evaluation per layer, the
// router, and the shared expert.
#include "win-tarvo-server/arch/qwen35moe/forward.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "win-tarvo-server/arch/qwen35/embed.h"
#include "win-tarvo-server/arch/qwen35/forward.h"
#include "win-tarvo-server/arch/qwen35/full_attn.h"
#include "win-tarvo-server/arch/qwen35/linear_attn.h"
#include "win-tarvo-server/arch/qwen35/qlinear.h"
#include "win-tarvo-server/arch/qwen35/seq_state.h"
#include "win-tarvo-server/arch/qwen35moe/cpu_defaults.h"
#include "win-tarvo-server/arch/qwen35moe/experts.h"
#include "win-tarvo-server/backend/host_compute.h"
#include "win-tarvo-server/generate/arch_flags.h"
#include "win-tarvo-server/generate/arch_registry.h"
#include "win-tarvo-server/stream/moe/moe_routing.h"
#include "win-tarvo-server/stream/stream_settings.h"

namespace quon::qwen35moe {

namespace {

const std::string kLayers = "language_model.model.layers.";

// -1: the device check decides; 0 or 1: a test's word for "a GPU is there".
std::atomic<int> g_gpu_override{-1};

// The device check is made once, but the override is read on every call, so a test can switch it
// in a running process; a value of 0 or 1 outranks the check.
bool no_gpu() {
  static const bool none = !mx::is_available(mx::Device(mx::Device::gpu, 0));
  const int forced = g_gpu_override.load();
  return forced >= 0 ? forced == 0 : none;
}

}  // namespace

void set_expert_streaming_override_for_test(bool gpu_present) {
  g_gpu_override.store(gpu_present ? 1 : 0);
}

bool fwd_trace_on() {
  static const bool on = std::getenv("QETA_FWD_TRACE") != nullptr;
  return on;
}

mx::array forward(const mx::array& tokens, const WeightMap& weights, const ModelConfig& config) {
  qwen35::register_forward_snapshot_once();
  qwen35::SeqState& state = qwen35::active_seq_state();
  qwen35::prepare_active_seq(state, config);
  const int32_t S = tokens.shape(0);
  mx::array h = qwen35::embed_lookup(tokens, weights, config);
  // The request is copied before it is cleared, and the loop compares with the copy. Exit 2 runs
  // layers 0 and 1, exit 0 runs none and sends the embeddings straight to the output stage, and -1
  // never matches.
  const int32_t exit = arch_draft_exit_layer();
  if (exit >= 0) arch_draft_exit_layer() = -1;  // an early exit is for this call only
  const bool moe_stream = moe_stream_config().stream;
  const bool calib_cpu = host_only_compute();
  const bool trace = fwd_trace_on();
  const int32_t L = config.num_hidden_layers;
  if (trace) {
    std::fprintf(stderr, "[fwd-trace] ENTER forward: S=%d layers=%d moe_stream=%d calib_cpu=%d\n",
                 S, L, moe_stream ? 1 : 0, calib_cpu ? 1 : 0);
  }
  for (int32_t i = 0; i < L && i != exit; ++i) {
    if (arch_probe_enter(i, h)) continue;  // skipped whole: no work, no cache change, no trace
    std::chrono::steady_clock::time_point start;
    if (trace) {
      std::fprintf(stderr, "[fwd-trace] layer %d START\n", i);
      start = std::chrono::steady_clock::now();
    }
    qwen35::LayerCache& cache = state.caches[static_cast<size_t>(i)];
    if (calib_cpu) {
      detail::CpuDefaults cpu;
      h = qwen35moe::forward_decoder_layer(std::move(h), weights, config, cache, state.offset, i);
      // MLX builds its graph lazily; evaluating here makes the layer's work run while the
      // CpuDefaults object still exists, and keeps the graph from growing over the layers.
      mx::eval(h);
    } else {
      h = qwen35moe::forward_decoder_layer(std::move(h), weights, config, cache, state.offset, i);
      // With the training flag set nothing is evaluated here, so the graph stays whole across the
      // layers. The host-only branch above does not look at the flag.
      if (!arch_train_moe_flag()) {
        if (moe_stream) {
          // Waits until this layer's work is done before the next layer asks for its experts.
          mx::eval(h);
          mx::synchronize();
        } else {
          // Starts the work without waiting, so the next layer is built meanwhile.
          mx::async_eval(h);
        }
      }
    }
    if (trace) {
      // After async_eval, or with the training flag set, this time covers building and handing
      // over the layer, not its full computation. It is cut to whole milliseconds: 1999999 ns
      // prints as 1.
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
      std::fprintf(stderr, "[fwd-trace] layer %d EVAL %lld ms\n", i,
                   static_cast<long long>(ns / 1000000));
    }
  }
  arch_probe_finish(h);
  // Moved once, after the loop, because each layer of a call must be handed the same offset. It
  // counts all S tokens even when an exit or a skip left layers out.
  state.offset += S;
  if (calib_cpu) {
    detail::CpuDefaults cpu;
    return qwen35::forward_logits(std::move(h), weights, config, S);
  }
  return qwen35::forward_logits(std::move(h), weights, config, S);
}

// Two residual steps: the attention output is added to h before the second norm reads it, so the
// expert block sees the attention's result. h itself stays unnormalised throughout.
mx::array forward_decoder_layer(mx::array h, const WeightMap& weights, const ModelConfig& config,
                                qwen35::LayerCache& cache, int32_t offset, int32_t layer) {
  const std::string p = kLayers + std::to_string(layer);
  const mx::array xn = mx::fast::rms_norm(
      h, qwen35::weight_or_throw(weights, p + ".input_layernorm.weight"), config.rms_norm_eps);
  arch_probe_attn_input(xn);
  // A layer type other than "linear_attention" goes to full attention. Full attention takes the
  // layer's own prefix and the offset; linear attention takes neither, but a prefix ending in
  // ".linear_attn".
  const mx::array a = config.layer_type(layer) == "linear_attention"
                          ? qwen35::linear_attn(xn, weights, p + ".linear_attn", config, cache)
                          : qwen35::full_attn(xn, weights, p, config, cache, offset);
  h = mx::add(h, a);
  const mx::array xn2 = mx::fast::rms_norm(
      h, qwen35::weight_or_throw(weights, p + ".post_attention_layernorm.weight"),
      config.rms_norm_eps);
  arch_probe_mlp_input(xn2);
  return mx::add(h, moe_mlp(xn2, weights, p + ".mlp", config, layer));
}

mx::array moe_mlp(const mx::array& x, const WeightMap& weights, const std::string& prefix,
                  const ModelConfig& config, int32_t layer) {
  const MoeRoute route = moe_route(x, weights, prefix, config);
  std::optional<StreamedExperts> streamed;
  // With streaming switched on but no GPU, the optional stays empty and moe_gather reads the
  // stacked experts from the weight map. When it is filled, the route still keeps its global ids;
  // the local ones travel in the streamed struct.
  if (moe_stream_config().stream && !no_gpu()) {
    streamed = stream_experts(weights, layer, route.indices, config);
  }
  const mx::array y = moe_gather(x, weights, prefix, config, route, streamed, layer);
  const mx::array s = moe_shared(x, weights, prefix, config);
  return y + s;
}

MoeRoute moe_route(const mx::array& x, const WeightMap& weights, const std::string& prefix,
                   const ModelConfig& config) {
  const int32_t N = x.shape(0);
  const int32_t k = config.num_experts_per_tok;
  const mx::array logits = qwen35::qlinear(x, weights, prefix + ".gate", config);
  const mx::array probs = mx::softmax(logits, std::vector<int>{-1}, false);
  // Every expert competes before the top k are taken.
  // The ids are integers, through which no gradient flows; the weights stay differentiable.
  const mx::array order = mx::argsort(mx::negative(probs), -1);
  MoeRoute route;
  // argsort ascends, hence the negated probabilities: 0.1, 0.6, 0.3 give the order 1, 2, 0, and
  // with k = 2 the ids 1, 2.
  route.indices = mx::slice(order, {0, 0}, {N, k});
  // Takes the whole order and not just the k ids, because the denominator may reach past k: with k
  // = 2 and QETA_MOE_DENOM_K=5 the tests expect each token's weights to sum to less than 1.
  route.weights = moe_topk_weights(probs, order, k, moe_denom_k());
  route.tokens = N;
  route.top_k = k;
  return route;
}

// The same gated activation as in the routed experts, for every token and without routing. The
// last gate is a sigmoid read from the block's input x, not from the expert's output, and scales
// that output between 0 and 1.
mx::array moe_shared(const mx::array& x, const WeightMap& weights, const std::string& prefix,
                     const ModelConfig& config) {
  const std::string s = prefix + ".shared_expert";
  const mx::array g = qwen35::qlinear(x, weights, s + ".gate_proj", config);
  const mx::array u = qwen35::qlinear(x, weights, s + ".up_proj", config);
  const mx::array a = mx::multiply(mx::multiply(g, mx::sigmoid(g)), u);
  const mx::array d = qwen35::qlinear(a, weights, s + ".down_proj", config);
  const mx::array gate =
      mx::sigmoid(qwen35::qlinear(x, weights, prefix + ".shared_expert_gate", config));
  return mx::multiply(d, gate);
}

}  // namespace quon::qwen35moe
