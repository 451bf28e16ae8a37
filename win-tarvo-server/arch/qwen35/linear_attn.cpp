// The gated DeltaNet sublayer of the hybrid family, in two lazy stages: projections, the causal
// convolution over the window, the norms and the gates; then the segmented recurrence, the gated
// norm and the output projection.
#include "win-tarvo-server/arch/qwen35/linear_attn.h"

#include <cmath>
#include <optional>
#include <stdexcept>
#include <utility>

#include "win-tarvo-server/arch/qwen35/gated_delta_step.h"
#include "win-tarvo-server/arch/qwen35/qlinear.h"
#include "win-tarvo-server/backend/gdn_segment.h"
#include "win-tarvo-server/foundation/stage_profiler.h"
#include "win-tarvo-server/generate/arch_registry.h"

namespace quon::qwen35 {
namespace {

// Shared by the query, key and output norms: it keeps the divisor above zero, so an all-zero row
// comes out as zeros rather than NaN.
constexpr float kEps = 1e-6f;

// Returns a reference into the map, so it holds only while the map keeps that entry. The suffix
// brings its own leading dot.
const mx::array& weight(const WeightMap& weights, const std::string& prefix, const char* suffix) {
  const std::string name = prefix + suffix;
  auto it = weights.find(name);
  if (it == weights.end()) throw std::runtime_error("weight missing: " + name);
  return it->second;
}

mx::array silu(const mx::array& x) { return mx::multiply(x, mx::sigmoid(x)); }

// The elementwise parts below run as one node each (the same bits as the separate ops), their
// programs traced once per input signature.
mx::array silu_fused(const mx::array& x) {
  // The static keeps the traced program across calls; the lambda captures nothing, so sharing it
  // carries no state between calls.
  static const mx::ElementwiseFn fn([](const std::vector<mx::array>& v) { return silu(v[0]); });
  return fn({x});
}

// Both exp(A_log) and the softplus are positive, so the exponent is negative and the decay falls
// between 0 and 1. With A_log = 0 and a + dt_bias = 0, softplus is ln 2, about 0.693, and g =
// exp(-0.693) = 0.5.
std::vector<mx::array> compute_g_plain(const std::vector<mx::array>& in) {
  static const mx::ElementwiseFn fn([](const std::vector<mx::array>& v) {
    // Widening comes before any arithmetic, so the sum and the nested exponentials are not rounded
    // in a half-width type.
    const mx::array A_log = mx::astype(v[0], mx::float32);
    const mx::array a = mx::astype(v[1], mx::float32);
    const mx::array dt_bias = mx::astype(v[2], mx::float32);
    // softplus written out, without the large-input shortcut.
    const mx::array sp =
        mx::log(mx::add(mx::array(1.0f, mx::float32), mx::exp(mx::add(a, dt_bias))));
    return mx::exp(mx::multiply(mx::negative(mx::exp(A_log)), sp));
  });
  return {fn(in)};
}

// An RMS-normed row of Dk values has length sqrt(Dk). For Dk = 4, s = 0.5: k is scaled by 0.5 to
// about unit length, and q by 0.25 to about length 0.5.
std::vector<mx::array> qk_norm_plain(const std::vector<mx::array>& in) {
  // The scalar is squared first and then applied to the row; another grouping of the two products
  // could round differently.
  static const mx::ElementwiseFn scale_sq(
      [](const std::vector<mx::array>& v) { return mx::multiply(mx::multiply(v[0], v[0]), v[1]); });
  const mx::array& q = in[0];
  const mx::array& k = in[1];
  const mx::array& s = in[2];
  return {scale_sq({s, mx::fast::rms_norm(q, std::nullopt, kEps)}),
          mx::multiply(s, mx::fast::rms_norm(k, std::nullopt, kEps))};
}

// silu(z) * n in float32, rounded to `dtype`.
mx::ElementwiseFn::Fn gate_in(mx::Dtype dtype) {
  // The type is captured by value because the returned function outlives this call.
  return [dtype](const std::vector<mx::array>& v) {
    const mx::array zf = mx::astype(v[0], mx::float32);
    const mx::array n = mx::astype(v[1], mx::float32);
    return mx::astype(mx::multiply(silu(zf), n), dtype);
  };
}

std::vector<mx::array> rmsnorm_gated_plain(const std::vector<mx::array>& in) {
  // The result type is fixed inside each program, so every common type has its own, built once.
  static const mx::ElementwiseFn f32(gate_in(mx::float32)), bf16(gate_in(mx::bfloat16)),
      f16(gate_in(mx::float16));
  const mx::array& y = in[0];
  // The order matters: gate_in applies silu to element 0 and leaves element 1, the normed y, as it
  // is.
  const std::vector<mx::array> zn{in[1], mx::fast::rms_norm(y, in[2], kEps)};
  if (y.dtype() == mx::float32) return {f32(zn)};
  if (y.dtype() == mx::bfloat16) return {bf16(zn)};
  if (y.dtype() == mx::float16) return {f16(zn)};
  return {mx::fuse_elementwise(gate_in(y.dtype()), zn)};
}

}  // namespace

// The compiled function is built on first use and lives as long as the process, so callers may
// hold the reference.
const ArrayFn& compute_g() {
  static const ArrayFn fn = mx::compile(ArrayFn(compute_g_plain));
  return fn;
}

// The norms work on the last axis, so q and k may come with or without a leading batch axis.
const ArrayFn& qk_norm() {
  static const ArrayFn fn = mx::compile(ArrayFn(qk_norm_plain));
  return fn;
}

const ArrayFn& rmsnorm_gated() {
  static const ArrayFn fn = mx::compile(ArrayFn(rmsnorm_gated_plain));
  return fn;
}

std::tuple<mx::array, mx::array, mx::array, mx::array, mx::array, mx::array> linear_gdn_inproj_conv(
    const mx::array& x, const WeightMap& weights, const std::string& prefix,
    const ModelConfig& config, LayerCache& cache, int32_t T, int32_t Hk, int32_t Hv, int32_t Dk,
    int32_t Dv, int32_t conv_dim, int32_t K, mx::Dtype dtype) {
  // A single sequence is a stack of one: the same convolution path runs with B = 1.
  return linear_gdn_conv(linear_gdn_inproj(x, weights, prefix, config), weights, prefix, {&cache},
                         T, Hk, Hv, Dk, Dv, conv_dim, K, dtype);
}

GdnInputs linear_gdn_inproj(const mx::array& x, const WeightMap& weights, const std::string& prefix,
                            const ModelConfig& config) {
  std::vector<mx::array> p = qlinear_group(x, weights,
                                           {prefix + ".in_proj_qkv", prefix + ".in_proj_z",
                                            prefix + ".in_proj_b", prefix + ".in_proj_a"},
                                           config);
  // The products are taken by position, so the names above must stay in the order qkv, z, b, a.
  GdnInputs in{p[0], p[1], p[2], p[3]};
  prof::mark("gdn.in_proj", {in.qkv, in.z, in.b, in.a});
  return in;
}

// Needs at least one cache, and in.qkv must hold B * T rows with sequence r at rows r * T to (r +
// 1) * T. All sequences share one T, since the windows are reshaped into a rectangular stack.
// conv_dim must equal 2 * Hk * Dk + Hv * Dv.
std::tuple<mx::array, mx::array, mx::array, mx::array, mx::array, mx::array> linear_gdn_conv(
    const GdnInputs& in, const WeightMap& weights, const std::string& prefix,
    const std::vector<LayerCache*>& caches, int32_t T, int32_t Hk, int32_t Hv, int32_t Dk,
    int32_t Dv, int32_t conv_dim, int32_t K, mx::Dtype dtype) {
  const int32_t B = static_cast<int32_t>(caches.size());
  // Every row's window [1, K - 1 + T, conv_dim] (its stored rows, then its new ones), laid one
  // after another along the token axis by one concatenation: the stack of windows [B, ...].
  const mx::array mixed = mx::reshape(in.qkv, {B, T, conv_dim});
  std::vector<mx::array> pieces;
  pieces.reserve(2 * caches.size());
  for (int32_t r = 0; r < B; ++r) {
    const LayerCache& cache = *caches[static_cast<size_t>(r)];
    // A sequence with no stored window starts from K - 1 zero rows. For B = 2, K = 4, T = 1 the
    // pieces are 3, 1, 3 and 1 rows long, and the 8 rows reshape to two windows of 4.
    pieces.push_back(cache.conv_state ? *cache.conv_state : mx::zeros({1, K - 1, conv_dim}, dtype));
    pieces.push_back(B == 1 ? mixed : mx::slice(mixed, {r, 0, 0}, {r + 1, T, conv_dim}));
  }
  const mx::array window = B == 1
                               ? mx::concatenate(pieces, 1)
                               : mx::reshape(mx::concatenate(pieces, 1), {B, K - 1 + T, conv_dim});
  // The stored window holds projected rows, and is in place even if a later lookup fails.
  for (int32_t r = 0; r < B; ++r) {
    // Keeps the last K - 1 rows of the window. With K = 4 and T = 1 these are rows 1 to 3, two of
    // them carried over from the old window, so a call shorter than the kernel still leaves full
    // history.
    caches[static_cast<size_t>(r)]->conv_state =
        mx::slice(window, {r, T, 0}, {r + 1, T + K - 1, conv_dim});
  }

  const mx::array& w = weight(weights, prefix, ".conv1d.weight");
  // No padding: the K - 1 rows before the call's first row come from the window itself.
  const mx::array c = silu_fused(mx::conv1d(window, w, 1, 0, 1, conv_dim));
  prof::mark("gdn.conv1d", {c, *caches.front()->conv_state});

  const int32_t key_dim = Hk * Dk;
  // An unpadded kernel of length K over K - 1 + T rows yields T rows per sequence, one per new
  // token.
  const int32_t n = B * T;
  // The split takes cut points, not sizes. With Hk = 2, Hv = 4 and Dk = Dv = 4, cuts at 8 and 16
  // of 32 channels leave 8 for q, 8 for k and 16 for v.
  const std::vector<mx::array> parts =
      mx::split(mx::reshape(c, {n, conv_dim}), mx::Shape{key_dim, 2 * key_dim}, -1);
  return {mx::reshape(parts[0], {n, Hk, Dk}),
          mx::reshape(parts[1], {n, Hk, Dk}),
          mx::reshape(parts[2], {n, Hv, Dv}),
          in.z,
          in.b,
          in.a};
}

// Advances conv_state but only reads recurrent_state. The second stage must follow with the same
// cache before the next tokens, or the two states stand at different positions.
LinearGdnMid linear_gdn_project(const mx::array& x, const WeightMap& weights,
                                const std::string& prefix, const ModelConfig& config,
                                LayerCache& cache) {
  const int32_t Dk = config.linear_key_head_dim;
  const int32_t Hk = config.linear_num_key_heads;
  const int32_t Hv = config.linear_num_value_heads;
  const int32_t Dv = config.linear_value_head_dim;
  const int32_t K = config.linear_conv_kernel_dim;
  const int32_t T = static_cast<int32_t>(x.shape(0));
  const mx::Dtype dtype = x.dtype();
  const int32_t conv_dim = Hv * Dv + 2 * Hk * Dk;

  auto [q, k, v, z, b, a] = linear_gdn_inproj_conv(x, weights, prefix, config, cache, T, Hk, Hv, Dk,
                                                   Dv, conv_dim, K, dtype);

  // The norms run over rows of Dk whatever the leading axes: q and k take the kernel's shape
  // first, so that the norms' outputs need no reshape after.
  const mx::array s(1.0f / std::sqrt(static_cast<float>(Dk)), mx::float32);
  std::vector<mx::array> qk =
      qk_norm()({mx::reshape(q, {1, T, Hk, Dk}), mx::reshape(k, {1, T, Hk, Dk}), s});
  q = qk[0];
  k = qk[1];
  prof::mark("gdn.qk_norm", {q, k});

  const mx::array beta = mx::sigmoid(b);
  const mx::array g =
      compute_g()({weight(weights, prefix, ".A_log"), a, weight(weights, prefix, ".dt_bias")})[0];
  prof::mark("gdn.gating", {beta, g});

  // A sequence's first call starts the recurrence from a zero matrix per value head.
  const mx::array state =
      cache.recurrent_state ? *cache.recurrent_state : mx::zeros({1, Hv, Dv, Dk}, mx::float32);

  // The initialisers follow the struct's field order; the first seven are all arrays, so a swap
  // would still compile.
  return LinearGdnMid{z,
                      q,
                      k,
                      mx::reshape(v, {1, T, Hv, Dv}),
                      mx::reshape(g, {1, T, Hv}),
                      mx::reshape(beta, {1, T, Hv}),
                      state,
                      T,
                      Hk,
                      Hv,
                      Dk,
                      Dv,
                      dtype};
}

mx::array linear_gdn_kernel_out(LinearGdnMid mid, const WeightMap& weights,
                                const std::string& prefix, const ModelConfig& config,
                                LayerCache& cache) {
  const mx::Dtype dtype = mid.dtype;
  const int Dk = mid.Dk, Dv = mid.Dv, Hk = mid.Hk, Hv = mid.Hv;
  // The type and sizes are captured by value; the step count and the state arrive with each call,
  // so one closure serves segments of any length.
  const GdnStepFn step = [=](const mx::array& q, const mx::array& k, const mx::array& v,
                             const mx::array& g, const mx::array& beta, const mx::array& state,
                             int steps) {
    std::vector<mx::array> r =
        gated_delta_step(q, k, v, g, beta, state, steps, dtype, Dk, Dv, Hk, Hv);
    return std::make_pair(r[0], r[1]);
  };
  auto [y4, next] = gated_delta_segmented(step, mid.q, mid.k, mid.v, mid.g, mid.beta, mid.state,
                                          gdn_segment_len());

  const mx::array y = mx::reshape(y4, {mid.T, Hv, Dv});
  // Stores the result on a first call or when it is a different array from the one already held.
  if (!cache.recurrent_state || cache.recurrent_state->id() != next.id()) {
    cache.recurrent_state = next;
  }
  prof::mark("gdn.kernel", {y, *cache.recurrent_state});

  const mx::array z = mx::reshape(mid.z, {mid.T, Hv, Dv});
  // This lookup comes after the state is stored, so a missing norm weight throws with the cache
  // already advanced.
  const mx::array& w = weight(weights, prefix, ".norm.weight");
  const mx::array n = rmsnorm_gated()({y, z, w})[0];
  prof::mark("gdn.rmsnorm_gated", {n});

  const mx::array o = mx::reshape(n, {mid.T, Hv * Dv});
  arch_probe_o_input(o);
  mx::array out = qlinear(o, weights, prefix + ".out_proj", config);
  prof::mark("gdn.out_proj", {out});
  return out;
}

// A successful call moves both cached states on by T tokens, so the same tokens must not be fed
// again with this cache.
mx::array linear_attn(const mx::array& x, const WeightMap& weights, const std::string& prefix,
                      const ModelConfig& config, LayerCache& cache) {
  LinearGdnMid mid = linear_gdn_project(x, weights, prefix, config, cache);
  return linear_gdn_kernel_out(mid, weights, prefix, config, cache);
}

}  // namespace quon::qwen35
