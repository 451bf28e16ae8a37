// The hybrid family's full-attention sublayer.
#include "win-tarvo-server/arch/qwen35/full_attn.h"

#include <cmath>
#include <stdexcept>
#include <vector>

#include "win-tarvo-server/arch/qwen35/qlinear.h"
#include "win-tarvo-server/generate/arch_registry.h"

namespace quon::qwen35 {
namespace {

// Computes full attention for one sequence in stages: three input products, heads with norms and
// rotation, the cache append, then attention, gate and output projection. The stages are separate
// functions so that batched callers can join the rows of many sequences and still grow each cache
// by itself. The layer's cache is the only state written, and it changes only after the input
// projections and both norms were found. The output projection is looked up after that, so a
// failure there leaves the new tokens in the cache.
const mx::array& norm_weight(const WeightMap& weights, const std::string& name) {
  auto it = weights.find(name);
  if (it == weights.end()) throw std::runtime_error("weight missing: " + name);
  return it->second;
}

// [B * T, heads, Dh] -> [B, heads, T, Dh]
mx::array heads_first(const mx::array& a, int32_t B, int32_t T, int32_t heads, int32_t head_dim) {
  return mx::transpose(mx::reshape(a, {B, T, heads, head_dim}), {0, 2, 1, 3});
}

}  // namespace

// The cast cuts towards zero: 16 features with a factor of 0.25 give 4, and 10 give 2 rather than
// 3.
int32_t rotary_dims(int32_t head_dim, float partial_rotary_factor) {
  return static_cast<int32_t>(static_cast<float>(head_dim) * partial_rotary_factor);
}

FullAttnQkv full_attn_qkv(const mx::array& x, const WeightMap& weights, const std::string& prefix,
                          const ModelConfig& config, LayerCache& cache, int32_t offset) {
  return full_attn_qkv_of(full_attn_inproj(x, weights, prefix, config), x.shape(0), weights, prefix,
                          config, cache, offset);
}

FullAttnInputs full_attn_inproj(const mx::array& x, const WeightMap& weights,
                                const std::string& prefix, const ModelConfig& config) {
  const std::string p = prefix + ".self_attn.";
  // The results come back in the order of the names, which the indexing below depends on.
  std::vector<mx::array> y =
      qlinear_group(x, weights, {p + "q_proj", p + "k_proj", p + "v_proj"}, config);
  return FullAttnInputs{y[0], y[1], y[2]};
}

FullAttnHeads full_attn_heads(const FullAttnInputs& in, int32_t B, int32_t T,
                              const mx::array& offsets, const WeightMap& weights,
                              const std::string& prefix, const ModelConfig& config) {
  const std::string p = prefix + ".self_attn.";
  const int32_t tokens = B * T;
  const int32_t heads = config.num_attention_heads;
  const int32_t kv_heads = config.num_key_value_heads;
  const int32_t d = config.head_dim;

  // Per head: d query features, then d gate features.
  mx::array qg = mx::reshape(in.qg, {tokens, heads, 2 * d});
  // With 4 heads of 16 features q_proj gives 128 columns, 32 a head: the first 16 are the query,
  // the last 16 the gate.
  std::vector<mx::array> parts = mx::split(qg, 2, -1);
  mx::array query = parts[0];
  // Flattened back to one row per token, the layout the attention output has when the gate is
  // multiplied in.
  mx::array gate = mx::reshape(parts[1], {tokens, heads * d});

  mx::array keys = mx::reshape(in.keys, {tokens, kv_heads, d});
  mx::array values = mx::reshape(in.values, {tokens, kv_heads, d});

  // The norm runs over the last axis, so each head is normalised by itself. A missing norm weight
  // throws here, before any cache is touched.
  query = mx::fast::rms_norm(query, norm_weight(weights, p + "q_norm.weight"), config.rms_norm_eps);
  keys = mx::fast::rms_norm(keys, norm_weight(weights, p + "k_norm.weight"), config.rms_norm_eps);

  query = heads_first(query, B, T, heads, d);
  keys = heads_first(keys, B, T, kv_heads, d);
  values = heads_first(values, B, T, kv_heads, d);

  const int32_t dims = rotary_dims(d, config.partial_rotary_factor);
  // Rotation takes positions from the second-last axis, so the heads must already stand in front
  // of the tokens. Features beyond dims pass through unturned.
  query = mx::fast::rope(query, dims, false, config.rope_theta, 1.0f, offsets);
  keys = mx::fast::rope(keys, dims, false, config.rope_theta, 1.0f, offsets);
  return FullAttnHeads{query, keys, values, gate};
}

void append_kv(LayerCache& cache, const mx::array& keys, const mx::array& values) {
  // The first append stores the arrays as they are. Keys alone decide, since keys and values are
  // always set together.
  if (!cache.keys.has_value()) {
    cache.keys = keys;
    cache.values = values;
  } else {
    cache.keys = mx::concatenate({*cache.keys, keys}, 2);
    cache.values = mx::concatenate({*cache.values, values}, 2);
  }
}

FullAttnQkv full_attn_qkv_of(const FullAttnInputs& in, int32_t T, const WeightMap& weights,
                             const std::string& prefix, const ModelConfig& config,
                             LayerCache& cache, int32_t offset) {
  const FullAttnHeads h =
      full_attn_heads(in, 1, T, mx::array(offset, mx::int32), weights, prefix, config);
  // Everything was found: only now does the cache take the new tokens.
  append_kv(cache, h.keys, h.values);
  // Returns the whole cache, not just the new part: after 5 cached tokens and 1 new one, keys and
  // values hold 6.
  return FullAttnQkv{h.query, *cache.keys, *cache.values, h.gate};
}

mx::array full_attn(const mx::array& x, const WeightMap& weights, const std::string& prefix,
                    const ModelConfig& config, LayerCache& cache, int32_t offset) {
  FullAttnQkv qkv = full_attn_qkv(x, weights, prefix, config, cache, offset);
  const int32_t tokens = x.shape(0);
  const int32_t width = config.num_attention_heads * config.head_dim;
  const float scale = 1.0f / std::sqrt(static_cast<float>(config.head_dim));
  // With L tokens cached, new token t may see the first L + t + 1 keys. A single token is the
  // newest one and may see them all, so it needs no mask.
  mx::array out = mx::fast::scaled_dot_product_attention(qkv.query, qkv.keys, qkv.values, scale,
                                                         tokens > 1 ? "causal" : "");
  out = mx::reshape(mx::transpose(out, {0, 2, 1, 3}), {tokens, width});
  out = mx::multiply(out, mx::sigmoid(qkv.gate));
  // The probe gets the gated rows, exactly what the output projection takes in.
  arch_probe_o_input(out);
  return qlinear(out, weights, prefix + ".self_attn.o_proj", config);
}

}  // namespace quon::qwen35
