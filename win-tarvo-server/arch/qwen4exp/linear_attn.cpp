/*
 * Projects T tokens, runs the joint query, key and value rows through a causal convolution, and
 * feeds the result to a gated recurrence whose output is normed, gated and projected back. The
 * convolution continues from the cached window and the recurrence from the cached state, so calls
 * sharing a cache must follow token order. Both entries are replaced on the way through, the
 * window first.
 */
#include "win-tarvo-server/arch/qwen4exp/linear_attn.h"

#include <cmath>
#include <utility>
#include <vector>

#include "win-tarvo-server/arch/qwen38/gated_delta_step.h"
#include "win-tarvo-server/arch/qwen38/linear_attn.h"
#include "win-tarvo-server/arch/qwen4exp/qlin.h"
#include "win-tarvo-server/backend/gdn_segment.h"

namespace quon::qwen4exp {

mx::array linear_attn(const mx::array& x, const WeightMap& weights, const std::string& prefix,
                      const ModelConfig& config, LayerCache& cache) {
  const int T = x.shape(0);
  const int Dk = config.linear_key_head_dim, Hk = config.linear_num_key_heads;
  const int Hv = config.linear_num_value_heads, Dv = config.linear_value_head_dim;
  const int K = config.linear_conv_kernel_dim;
  const mx::Dtype dtype = x.dtype();
  // Queries and keys take Hk * Dk channels each and values Hv * Dv: with Hk = 2, Hv = 4 and Dk =
  // Dv = 16 that is 64 + 64 = 128.
  const int conv_dim = 2 * Hk * Dk + Hv * Dv;

  // A prompt's projections are evaluated as they are made, which keeps its lazy graph short.
  auto project = [&](const char* suffix) {
    mx::array p = qlin(x, weights, prefix + suffix, config);
    if (T > 1) p.eval();
    return p;
  };
  const mx::array qkv = project(".in_proj_qkv");
  const mx::array z = project(".in_proj_z");
  const mx::array b = project(".in_proj_b");
  const mx::array a = project(".in_proj_a");

  // A fresh cache starts from K - 1 zero rows, so the unpadded convolution still yields T rows: (T
  // + K - 1) - K + 1.
  const mx::array before =
      cache.conv_state ? *cache.conv_state : mx::zeros({1, K - 1, conv_dim}, dtype);
  const mx::array rows = mx::concatenate({before, mx::reshape(qkv, {1, T, conv_dim})}, 1);
  // Keeps the last K - 1 input rows, before convolution. Slicing the joined rows also works for
  // short calls: K = 4 and T = 2 keep rows 2 to 4 of 5.
  cache.conv_state = mx::slice(rows, {0, T, 0}, {1, T + K - 1, conv_dim});
  // One filter per channel; row t sees the K inputs ending at token t.
  mx::array c = mx::conv1d(rows, weight(weights, prefix + ".conv1d.weight"), 1, 0, 1, conv_dim);
  c = mx::multiply(c, mx::sigmoid(c));
  if (T > 1) c.eval();

  // The shape lists cut points, not sizes: cuts at 32 and 64 in 128 channels give widths of 32, 32
  // and 64.
  const std::vector<mx::array> parts =
      mx::split(mx::reshape(c, {T, conv_dim}), mx::Shape{Hk * Dk, 2 * Hk * Dk}, -1);
  const mx::array s(1.0f / std::sqrt(static_cast<float>(Dk)), mx::float32);
  const std::vector<mx::array> qk = qwen38::qk_norm()(
      {mx::reshape(parts[0], {T, Hk, Dk}), mx::reshape(parts[1], {T, Hk, Dk}), s});

  const auto& decay = qwen38::compute_g();
  const mx::array A_log = mx::astype(weight(weights, prefix + ".A_log"), mx::float32);
  const mx::array dt_bias = mx::astype(weight(weights, prefix + ".dt_bias"), mx::float32);
  // All three decay inputs are raised to float32 whatever the type of x.
  const mx::array g = decay({A_log, mx::astype(a, mx::float32), dt_bias})[0];
  const mx::array beta = mx::sigmoid(b);
  const mx::array state =
      cache.recurrent_state ? *cache.recurrent_state : mx::zeros({1, Hv, Dv, Dk}, mx::float32);

  // Captures by value, so the step owns its copies of the dimensions and dtype; the length n
  // arrives with each call.
  const GdnStepFn step = [=](const mx::array& q, const mx::array& k, const mx::array& v,
                             const mx::array& gg, const mx::array& bb, const mx::array& s0, int n) {
    std::vector<mx::array> out =
        qwen38::gated_delta_step(q, k, v, gg, bb, s0, n, dtype, Dk, Dv, Hk, Hv);
    return std::make_pair(out[0], out[1]);
  };
  auto [y, next] = gated_delta_segmented(
      step, mx::reshape(qk[0], {1, T, Hk, Dk}), mx::reshape(qk[1], {1, T, Hk, Dk}),
      mx::reshape(parts[2], {1, T, Hv, Dv}), mx::reshape(g, {1, T, Hv}),
      mx::reshape(beta, {1, T, Hv}), state, gdn_segment_len());
  // Stored before the norm weight is looked up, an order the missing-weight test relies on.
  cache.recurrent_state = next;

  // The output norm's weight is used as stored, with its own fixed epsilon.
  const mx::array yn = mx::fast::rms_norm(mx::reshape(y, {T, Hv, Dv}),
                                          weight(weights, prefix + ".norm.weight"), 1e-6f);
  const mx::array z32 = mx::astype(mx::reshape(z, {T, Hv, Dv}), mx::float32);
  // The product is formed in float32 and cast back to the type of x only afterwards.
  const mx::array out =
      mx::astype(mx::multiply(mx::sigmoid(z32), mx::astype(yn, mx::float32)), dtype);
  return qlin(mx::reshape(out, {T, Hv * Dv}), weights, prefix + ".out_proj", config);
}

}  // namespace quon::qwen4exp
