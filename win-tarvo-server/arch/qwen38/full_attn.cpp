/*
 * Computes gated full attention for one layer over the new tokens of a call. The input is
 * projected to queries, gates, keys and values, the position is rotated into queries and keys, and
 * the cached keys and values are put in front of the new ones. The attention output is then scaled
 * lane by lane by the sigmoid of the gate and projected back. The projection is passed in as a
 * function, so the same steps can run with another linear product.
 */
#include "win-tarvo-server/arch/qwen38/full_attn.h"

#include <cmath>
#include <vector>

#include "win-tarvo-server/arch/qwen35/full_attn.h"
#include "win-tarvo-server/arch/qwen38/qlinear.h"

namespace quon::qwen38 {
namespace {

// The returned function holds references, so weights and config must outlive it; the callers below
// use it only within their own call.
LinearFn layer_linear(const WeightMap& weights, const ModelConfig& config) {
  return [&weights, &config](const mx::array& x, const std::string& base) {
    return qlinear(x, weights, base, config);
  };
}

}  // namespace

FullAttnQkv gated_attn_qkv(const mx::array& x, const WeightMap& weights, const std::string& prefix,
                           const ModelConfig& config, std::optional<mx::array>& keys,
                           std::optional<mx::array>& values, int32_t pos,
                           const LinearFn& linear) {
  const std::string sa = prefix + ".self_attn.";
  const int32_t L = x.shape(0);
  const int32_t H = config.num_attention_heads, KV = config.num_key_value_heads;
  const int32_t D = config.head_dim;
  const float eps = config.rms_norm_eps;

  // Each head's D query lanes are followed by its D gate lanes.
  const std::vector<mx::array> qg =
      mx::split(mx::reshape(linear(x, sa + "q_proj"), {L, H, 2 * D}), 2, -1);
  const mx::array gate = mx::reshape(qg[1], {L, H * D});
  const mx::array k0 = mx::reshape(linear(x, sa + "k_proj"), {L, KV, D});
  const mx::array v0 = mx::reshape(linear(x, sa + "v_proj"), {L, KV, D});
  const mx::array qn = mx::fast::rms_norm(qg[0], weight(weights, sa + "q_norm.weight"), eps);
  const mx::array kn = mx::fast::rms_norm(k0, weight(weights, sa + "k_norm.weight"), eps);

  // Moves the heads ahead of the positions, giving [1, heads, L, D], since rope counts positions
  // along the second-to-last axis.
  auto by_head = [L, D](const mx::array& a, int32_t heads) {
    return mx::transpose(mx::reshape(a, {1, L, heads, D}), {0, 2, 1, 3});
  };
  const int32_t dims = qwen35::rotary_dims(D, config.partial_rotary_factor);
  const mx::array q = mx::fast::rope(by_head(qn, H), dims, false, config.rope_theta, 1.0f, pos);
  // Keys are rotated at their absolute position before they are cached, so older entries are never
  // rotated again.
  mx::array k = mx::fast::rope(by_head(kn, KV), dims, false, config.rope_theta, 1.0f, pos);
  mx::array v = by_head(v0, KV);
  // Only keys is tested, so both caches must be set or empty together. With 10 cached positions
  // and 3 new ones, axis 2 grows to 13.
  if (keys) {
    k = mx::concatenate({*keys, k}, 2);
    v = mx::concatenate({*values, v}, 2);
  }
  keys = k;
  values = v;
  return {q, k, v, gate};
}

mx::array gated_attn(const mx::array& x, const WeightMap& weights, const std::string& prefix,
                     const ModelConfig& config, std::optional<mx::array>& keys,
                     std::optional<mx::array>& values, int32_t pos, const LinearFn& linear) {
  const FullAttnQkv a = gated_attn_qkv(x, weights, prefix, config, keys, values, pos, linear);
  const int32_t L = x.shape(0);
  const float scale = 1.0f / std::sqrt(static_cast<float>(config.head_dim));
  // A single new token may look at every cached position and itself, so it needs no mask. Several
  // tokens do: after 10 cached positions, the first of 3 new ones sees 11 keys and the last sees
  // 13.
  const mx::array o = mx::fast::scaled_dot_product_attention(a.q, a.k, a.v, scale,
                                                             L >= 2 ? "causal" : "");
  const mx::array flat = mx::reshape(mx::transpose(o, {0, 2, 1, 3}),
                                     {L, config.num_attention_heads * config.head_dim});
  return linear(mx::multiply(flat, mx::sigmoid(a.gate)), prefix + ".self_attn.o_proj");
}

// This also appends to the cache, so calling it and full_attn for the same tokens would store them
// twice.
FullAttnQkv full_attn_qkv(const mx::array& x, const WeightMap& weights, const std::string& prefix,
                          const ModelConfig& config, LayerCache& cache, int32_t pos) {
  return gated_attn_qkv(x, weights, prefix, config, cache.keys, cache.values, pos,
                        layer_linear(weights, config));
}

mx::array full_attn(const mx::array& x, const WeightMap& weights, const std::string& prefix,
                    const ModelConfig& config, LayerCache& cache, int32_t pos) {
  return gated_attn(x, weights, prefix, config, cache.keys, cache.values, pos,
                    layer_linear(weights, config));
}

}  // namespace quon::qwen38
