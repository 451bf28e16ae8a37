/*
 * Runs one linear-attention layer over T new rows of a sequence and leaves in the LayerCache what
 * the next call needs. linear_attn chains two halves: linear_gdn_project makes the per-head inputs
 * and gates and replaces the convolution window, then linear_gdn_kernel_out runs the recurrence
 * from the cached state, stores the new state and projects back. Both cache entries count as zeros
 * until first stored, so calls must follow token order, each continuing where the last one
 * stopped.
 */
#include "win-tarvo-server/arch/qwen38/linear_attn.h"

#include <cmath>
#include <utility>

#include "win-tarvo-server/arch/qwen38/gated_delta_step.h"
#include "win-tarvo-server/arch/qwen38/qlinear.h"
#include "win-tarvo-server/backend/gdn_segment.h"
#include "win-tarvo-server/backend/host_compute.h"
#include "win-tarvo-server/foundation/stage_profiler.h"

namespace quon::qwen38 {
namespace {

// Makes the CPU the default device and stream for its lifetime when every operation runs on
// the host anyway; puts the previous ones back however the scope is left.
class HostOnlyScope {
 public:
  // The answer is taken once per process. When it is no, saved_device_ stays empty, which the
  // destructor reads as nothing to restore.
  HostOnlyScope() {
    static const bool host_only = host_only_compute();
    if (!host_only) return;
    saved_device_ = mx::default_device();
    saved_stream_ = mx::default_stream(*saved_device_);
    const mx::Device cpu(mx::Device::cpu, 0);
    mx::set_default_device(cpu);
    mx::set_default_stream(mx::default_stream(cpu));
  }
  ~HostOnlyScope() {
    if (!saved_device_) return;
    mx::set_default_device(*saved_device_);
    mx::set_default_stream(*saved_stream_);
  }
  HostOnlyScope(const HostOnlyScope&) = delete;
  HostOnlyScope& operator=(const HostOnlyScope&) = delete;

 private:
  std::optional<mx::Device> saved_device_;
  std::optional<mx::Stream> saved_stream_;
};

mx::array silu(const mx::array& x) { return mx::multiply(x, mx::sigmoid(x)); }

}  // namespace

std::vector<mx::array> linear_gdn_inproj_conv(const mx::array& x, const WeightMap& weights,
                                              const std::string& prefix,
                                              const ModelConfig& config, LayerCache& cache,
                                              int32_t T, int32_t Hk, int32_t Hv, int32_t Dk,
                                              int32_t Dv, int32_t conv_dim, int32_t K,
                                              mx::Dtype dtype) {
  // The framework binds an operation to its stream when the operation is built, so a graph made
  // under this scope stays on the CPU even if it is evaluated after the scope ends.
  const HostOnlyScope host;
  const mx::array qkv = qlinear(x, weights, prefix + ".in_proj_qkv", config);
  const mx::array z = qlinear(x, weights, prefix + ".in_proj_z", config);
  const mx::array b = qlinear(x, weights, prefix + ".in_proj_b", config);
  const mx::array a = qlinear(x, weights, prefix + ".in_proj_a", config);
  prof::mark("gdn.in_proj", {qkv, z, b, a});

  const mx::array before =
      cache.conv_state ? *cache.conv_state : mx::zeros({1, K - 1, conv_dim}, dtype);
  // With K = 4 and T = 1, three carried rows and one new row make four, and the unpadded
  // convolution returns 4 - 3 = 1 row: one output per token, which sees no later token.
  const mx::array rows = mx::concatenate({before, mx::reshape(qkv, {1, T, conv_dim})}, 1);
  // Starting at row T keeps exactly K - 1 rows even when T is smaller than that: K = 4 and T = 1
  // keep rows 1 to 3, two of them from the old window.
  cache.conv_state = mx::slice(rows, {0, T, 0}, {1, T + K - 1, conv_dim});
  const mx::array& kernel = weight(weights, prefix + ".conv1d.weight");
  // One filter per channel; the window supplies the K - 1 rows before the first token.
  const mx::array conv = silu(mx::conv1d(rows, kernel, 1, 0, 1, conv_dim));
  prof::mark("gdn.conv1d", {conv, *cache.conv_state});

  // These are cut positions, not sizes: Hk * Dk columns of queries, as many of keys, and the
  // remaining Hv * Dv of values.
  const std::vector<mx::array> qkv3 =
      mx::split(mx::reshape(conv, {T, conv_dim}), mx::Shape{Hk * Dk, 2 * Hk * Dk}, -1);
  return {mx::reshape(qkv3[0], {T, Hk, Dk}), mx::reshape(qkv3[1], {T, Hk, Dk}),
          mx::reshape(qkv3[2], {T, Hv, Dv}), z, b, a};
}

LinearGdnMid linear_gdn_project(const mx::array& x, const WeightMap& weights,
                                const std::string& prefix, const ModelConfig& config,
                                LayerCache& cache) {
  const int32_t Dk = config.linear_key_head_dim, Hk = config.linear_num_key_heads;
  const int32_t Dv = config.linear_value_head_dim, Hv = config.linear_num_value_heads;
  const int32_t K = config.linear_conv_kernel_dim;
  const int32_t T = x.shape(0);
  const int32_t conv_dim = 2 * Hk * Dk + Hv * Dv;
  const std::vector<mx::array> p = qwen38::linear_gdn_inproj_conv(x, weights, prefix, config, cache, T,
                                                          Hk, Hv, Dk, Dv, conv_dim, K, x.dtype());

  // Dk = 64 gives 0.125.
  const mx::array s(1.0f / std::sqrt(static_cast<float>(Dk)), mx::float32);
  const std::vector<mx::array> qk = qk_norm()({p[0], p[1], s});
  prof::mark("gdn.qk_norm", {qk[0], qk[1]});

  const mx::array beta = mx::sigmoid(p[4]);
  // The inputs of g are widened to float32 whatever type x has; beta keeps the type of its
  // projection.
  const mx::array A_log = mx::astype(weight(weights, prefix + ".A_log"), mx::float32);
  const mx::array dt_bias = mx::astype(weight(weights, prefix + ".dt_bias"), mx::float32);
  const mx::array g = compute_g()({A_log, mx::astype(p[5], mx::float32), dt_bias})[0];
  prof::mark("gdn.gating", {beta, g});

  const mx::array state =
      cache.recurrent_state ? *cache.recurrent_state : mx::zeros({1, Hv, Dv, Dk}, mx::float32);
  // The fields are filled by position, so this order must follow the struct. The leading 1 is the
  // batch axis gated_delta_step expects.
  return LinearGdnMid{p[3],
                      mx::reshape(qk[0], {1, T, Hk, Dk}),
                      mx::reshape(qk[1], {1, T, Hk, Dk}),
                      mx::reshape(p[2], {1, T, Hv, Dv}),
                      mx::reshape(g, {1, T, Hv}),
                      mx::reshape(beta, {1, T, Hv}),
                      state,
                      T,
                      Hk,
                      Hv,
                      Dk,
                      Dv,
                      x.dtype()};
}

mx::array linear_gdn_kernel_out(LinearGdnMid mid, const WeightMap& weights,
                                const std::string& prefix, const ModelConfig& config,
                                LayerCache& cache) {
  const mx::Dtype dt = mid.dtype;
  const int Dk = mid.Dk, Dv = mid.Dv, Hk = mid.Hk, Hv = mid.Hv;
  // The length is a parameter because a segment may be shorter than mid.T; the head sizes and
  // output type are the same for each segment and are captured by value.
  const GdnStepFn step = [=](const mx::array& q, const mx::array& k, const mx::array& v,
                             const mx::array& g, const mx::array& beta, const mx::array& s0,
                             int len) {
    std::vector<mx::array> out = gated_delta_step(q, k, v, g, beta, s0, len, dt, Dk, Dv, Hk, Hv);
    return std::make_pair(out[0], out[1]);
  };
  auto [y4, next] = gated_delta_segmented(step, mid.q, mid.k, mid.v, mid.g, mid.beta, mid.state,
                                          gdn_segment_len());
  const mx::array y = mx::reshape(y4, {mid.T, Hv, Dv});
  cache.recurrent_state = next;
  prof::mark("gdn.kernel", {y, next});

  const mx::array& w = weight(weights, prefix + ".norm.weight");
  // z was left flat by the first half and is split into heads here to line up with y.
  const mx::array n = rmsnorm_gated()({y, mx::reshape(mid.z, {mid.T, Hv, Dv}), w})[0];
  prof::mark("gdn.rmsnorm_gated", {n});
  mx::array out = qlinear(mx::reshape(n, {mid.T, Hv * Dv}), weights, prefix + ".out_proj", config);
  prof::mark("gdn.out_proj", {out});
  return out;
}

mx::array linear_attn(const mx::array& x, const WeightMap& weights, const std::string& prefix,
                      const ModelConfig& config, LayerCache& cache) {
  // Qualified calls keep argument-dependent lookup from adding candidates out of the namespace
  // that LinearGdnMid comes from.
  return qwen38::linear_gdn_kernel_out(qwen38::linear_gdn_project(x, weights, prefix, config, cache), weights,
                               prefix, config, cache);
}

}  // namespace quon::qwen38
