// The blocks the two Qwen 3 families share.
#include "win-tarvo-server/arch/qwen3_layers.h"

#include <stdexcept>

#include "win-tarvo-server/generate/arch_registry.h"

namespace quon::arch_detail {

// The attention code receives this function as a pointer and the output head calls it directly, so
// projections and head share the same two rules.
mx::array qwen3_linear(const mx::array& x, const WeightMap& weights, const std::string& name,
                       const ModelConfig& config) {
  LinearRules rules;
  rules.bias_on_low_rank = true;
  rules.adapter = true;
  return linear(x, weights, name, config, rules);
}

// The epsilon is fixed here and not read from the configuration.
mx::array qwen3_rms_norm(const mx::array& x, const mx::array& weight) {
  return mx::fast::rms_norm(x, weight, 1e-6f);
}

std::tuple<mx::array, mx::array, mx::array> qwen3_qkv_rope(const mx::array& x,
                                                           const WeightMap& weights,
                                                           const std::string& prefix,
                                                           const ModelConfig& config, int n_tokens,
                                                           int n_heads, int n_kv_heads,
                                                           int head_dim, int offset) {
  AttnRules rules;
  rules.linear = &qwen3_linear;
  rules.head_norm = true;
  // The rotation spans the whole head rather than a part of it.
  rules.rope_dims = head_dim;
  return attn_qkv_rope(x, weights, prefix, config, n_tokens, n_heads, n_kv_heads, head_dim, rules,
                       offset);
}

mx::array qwen3_attention(const mx::array& x, const WeightMap& weights, int layer,
                          const ModelConfig& config, KvCache cache, const char* family) {
  const std::string prefix = layer_prefix(layer) + "self_attn.";
  const int n = x.shape(0);
  const int heads = config.num_attention_heads;
  const int kv_heads = config.num_key_value_heads;
  const int d = config.head_dim;
  // Both counts are tested before the remainder, which would otherwise divide by zero. 8 heads
  // over 2 key/value heads pass; 8 over 3 are refused.
  if (heads < 1 || kv_heads < 1 || heads % kv_heads != 0 || d < 1) {
    throw std::runtime_error(std::string(family) + ": num_attention_heads (" +
                             std::to_string(heads) +
                             ") must be a positive multiple of num_key_value_heads (" +
                             std::to_string(kv_heads) + ") and head_dim positive");
  }
  // The rotary offset is the cache length before this call: with 9 cached tokens, the next one
  // sits at position 9.
  auto [q, k, v] = qwen3_qkv_rope(x, weights, prefix, config, n, heads, kv_heads, d, cache.len);
  return attention_over_cache(q, k, v, cache, layer, weights, prefix, config, heads, kv_heads, d,
                              &qwen3_linear);
}

mx::array qwen3_output(const mx::array& h, const WeightMap& weights, const ModelConfig& config,
                       int32_t n_tokens, int32_t& cache_len) {
  const mx::array& norm = need(weights, "model.norm.weight");
  // Advanced once per call, after the layers, so every layer of a pass sees the same offset.
  cache_len += n_tokens;
  const std::string head =
      find(weights, "lm_head.weight") != nullptr ? "lm_head" : "model.embed_tokens";
  if (arch_all_logits_flag()) {
    // The request holds for one call only, so it is cleared before use. This path returns a row
    // per token and does not store a last hidden state.
    arch_all_logits_flag() = false;
    return qwen3_linear(qwen3_rms_norm(h, norm), weights, head, config);
  }
  // Taking with a one-element index array keeps the token axis: [9, hidden] becomes [1, hidden].
  mx::array last = mx::take(h, mx::array({h.shape(0) - 1}, {1}, mx::int32), 0);
  mx::array x = qwen3_rms_norm(last, norm);
  arch_set_last_hidden(x);
  return qwen3_linear(x, weights, head, config);
}

mx::array qwen3_layers(mx::array h, const WeightMap& weights, const ModelConfig& config,
                       int32_t n_tokens, LayerBlockFn attention, LayerBlockFn ffn,
                       LayerEndFn layer_end) {
  for (int i = 0; i < config.num_hidden_layers; ++i) {
    // A true result skips the whole layer, its end callback included.
    if (arch_probe_enter(i, h)) continue;
    const std::string prefix = layer_prefix(i);
    mx::array x = qwen3_rms_norm(h, need(weights, prefix + "input_layernorm.weight"));
    arch_probe_attn_input(x);
    h = mx::add(h, attention(x, weights, i, config));
    x = qwen3_rms_norm(h, need(weights, prefix + "post_attention_layernorm.weight"));
    arch_probe_mlp_input(x);
    h = mx::add(h, ffn(x, weights, i, config));
    // Starts computing this layer while the graph of the next is still being built. With the
    // training flag set, the hidden state stays unevaluated here.
    if (!arch_train_moe_flag()) mx::async_eval(h);
    // The callback is optional and runs after both residual additions, so it sees the layer's
    // final output.
    if (layer_end != nullptr) layer_end(h, i, config, n_tokens);
  }
  arch_probe_finish(h);
  return h;
}

}  // namespace quon::arch_detail
