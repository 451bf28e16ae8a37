/*
 * Attends T new tokens of one layer to themselves and to the positions already cached. The budget
 * check comes first, then projections and norms, rotation at the sequence offset, the join with
 * the cached keys and values, and the gated output projection. The layer cache carries the history
 * between calls, so tokens must arrive in order with pos equal to the number already cached.
 */
#include "win-tarvo-server/arch/qwen4exp/full_attn.h"

#include <cmath>
#include <stdexcept>
#include <vector>

#include "win-tarvo-server/arch/qwen4exp/qlin.h"

namespace quon::qwen4exp {
namespace {

// (1 + w) in the element type of the rows it scales.
mx::array one_plus(const mx::array& w, mx::Dtype dtype) {
  // The stored weight is an offset from one, so a zero weight leaves the normed rows unscaled.
  return mx::add(mx::array(1.0f, dtype), mx::astype(w, dtype));
}

}  // namespace

mx::array full_attn(const mx::array& x, const WeightMap& weights, const std::string& prefix,
                    const ModelConfig& config, LayerCache& cache, int pos) {
  const int T = x.shape(0);
  const int budget = config.qwen4_exp ? config.qwen4_exp->indexer_budget : 0;
  // Widening to 64 bits keeps the sum from overflowing. With a budget of 10, T = 10 at pos 0
  // passes and T = 1 at pos 10 throws.
  if (static_cast<int64_t>(T) + pos > budget) {
    throw std::runtime_error(
        "qwen4_exp: context > indexer_budget needs the QSA indexer (not implemented)");
  }
  const int Hq = config.num_attention_heads, Hkv = config.num_key_value_heads;
  const int Dh = config.head_dim;
  const float eps = config.rms_norm_eps;

  // Every head's Dh query values are followed by its own Dh gate values.
  const std::vector<mx::array> qg =
      mx::split(mx::reshape(qlin(x, weights, prefix + ".q_proj", config), {T, Hq, 2 * Dh}), 2, -1);
  const mx::array gate = mx::reshape(qg[1], {T, Hq * Dh});
  const mx::array q = mx::fast::rms_norm(
      qg[0], one_plus(weight(weights, prefix + ".q_norm.weight"), qg[0].dtype()), eps);
  // Looked up ahead of k_proj; the lookup-order test depends on this sequence.
  const mx::array& wk = weight(weights, prefix + ".k_norm.weight");
  const mx::array k0 = mx::reshape(qlin(x, weights, prefix + ".k_proj", config), {T, Hkv, Dh});
  const mx::array k = mx::fast::rms_norm(k0, one_plus(wk, k0.dtype()), eps);
  const mx::array v = mx::reshape(qlin(x, weights, prefix + ".v_proj", config), {T, Hkv, Dh});

  auto by_head = [T, Dh](const mx::array& a, int heads) {
    return mx::transpose(mx::reshape(a, {1, T, heads, Dh}), {0, 2, 1, 3});
  };
  // Truncates to whole channels: Dh = 256 with a factor of 0.25 rotates 64 and leaves 192 as they
  // are.
  const int dims = static_cast<int>(static_cast<float>(Dh) * config.partial_rotary_factor);
  const mx::array qr = mx::fast::rope(by_head(q, Hq), dims, false, config.rope_theta, 1.0f, pos);
  mx::array K = mx::fast::rope(by_head(k, Hkv), dims, false, config.rope_theta, 1.0f, pos);
  mx::array V = by_head(v, Hkv);
  // Cached keys were rotated at their own positions when they were added, so only the new ones are
  // rotated above.
  if (cache.keys) {
    K = mx::concatenate({*cache.keys, K}, 2);
    V = mx::concatenate({*cache.values, V}, 2);
  }
  cache.keys = K;
  cache.values = V;

  const float scale = 1.0f / std::sqrt(static_cast<float>(Dh));
  const mx::array o =
      mx::fast::scaled_dot_product_attention(qr, K, V, scale, T > 1 ? "causal" : "");
  const mx::array flat = mx::reshape(mx::transpose(o, {0, 2, 1, 3}), {T, Hq * Dh});
  // The gate acts while the heads are still separate; o_proj then mixes them.
  return qlin(mx::multiply(flat, mx::sigmoid(gate)), weights, prefix + ".o_proj", config);
}

}  // namespace quon::qwen4exp
