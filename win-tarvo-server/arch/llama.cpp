// The Llama-family forward and its layers.
#include "win-tarvo-server/arch/llama.h"

#include <stdexcept>
#include <tuple>

#include "win-tarvo-server/arch/layers.h"
#include "win-tarvo-server/arch/qwen3moe.h"
#include "win-tarvo-server/generate/arch_registry.h"

namespace quon::llama {

// Turns token ids into logits, keeping each layer's keys and values between calls so that a later
// call passes just its new tokens. The three globals here hold the running sequence, and forward
// is the entry point: it brings in the active sequence, resets when needed, embeds, runs attention
// and feed-forward per layer, then hands over to forward_output. Every layer of one forward
// rotates from the same cache_len, so the count moves after the last layer. The state is shared by
// all callers, so forwards must not overlap.
std::vector<mx::array> k_caches;
std::vector<mx::array> v_caches;
int32_t cache_len = 0;

namespace {

// KvCache holds references, so a callee that takes it by value still changes the globals above.
arch_detail::KvCache cache() { return {k_caches, v_caches, cache_len}; }
arch_detail::ParkedSequences sequences;

// Runs before attention divides by heads. 32 heads with 8 key/value heads pass, 4 queries to each;
// 32 with 5 throws.
void check_heads(int heads, int kv_heads) {
  if (heads < 1 || kv_heads < 1 || heads % kv_heads != 0) {
    throw std::runtime_error("llama: num_attention_heads (" + std::to_string(heads) +
                             ") must be a positive multiple of num_key_value_heads (" +
                             std::to_string(kv_heads) + ")");
  }
}

}  // namespace

mx::array linear(const mx::array& x, const WeightMap& weights, const std::string& name,
                 const ModelConfig& config) {
  // bias_on_low_rank stays false, so a low-rank product leaves out a ".bias" tensor even when
  // there is one; the ordinary weight path adds it.
  arch_detail::LinearRules rules;
  rules.adapter = true;  // fine-tuning adapts these projections
  return arch_detail::linear(x, weights, name, config, rules);
}

mx::array embed_tokens(const WeightMap& weights, const mx::array& tokens,
                       const ModelConfig& config) {
  return arch_detail::embed_tokens(weights, tokens, config);
}

mx::array rms_norm(const mx::array& x, const mx::array& weight, float eps) {
  return mx::fast::rms_norm(x, weight, eps);
}

void reset_cache(int n_layers) { arch_detail::reset_cache(cache(), n_layers); }

std::tuple<mx::array, mx::array, mx::array> attn_qkv_rope(
    const mx::array& x, const WeightMap& weights, const std::string& prefix,
    const ModelConfig& config, int n_tokens, int n_heads, int n_kv_heads, int head_dim) {
  arch_detail::AttnRules rules;
  rules.linear = &linear;
  // The cast drops the fraction: a head_dim of 128 with a factor of 0.5 rotates 64 dimensions.
  rules.rope_dims = static_cast<int>(static_cast<float>(head_dim) * config.partial_rotary_factor);
  // cache_len is the position offset: with 10 positions cached, the new tokens rotate from
  // position 10.
  return arch_detail::attn_qkv_rope(x, weights, prefix, config, n_tokens, n_heads, n_kv_heads,
                                    head_dim, rules, cache_len);
}

mx::array attention(const mx::array& x, const WeightMap& weights, int layer,
                    const ModelConfig& config) {
  const std::string prefix = arch_detail::layer_prefix(layer) + "self_attn.";
  // x is [tokens, hidden] with no batch axis, so its first dimension is the token count.
  const int n = x.shape(0);
  const int heads = config.num_attention_heads;
  const int kv_heads = config.num_key_value_heads;
  check_heads(heads, kv_heads);
  // Zero or less means no explicit head size; 4096 hidden over 32 heads then gives 128.
  int d = config.head_dim;
  if (d <= 0) d = config.hidden_size / heads;
  auto [q, k, v] = attn_qkv_rope(x, weights, prefix, config, n, heads, kv_heads, d);
  return arch_detail::attention_over_cache(q, k, v, cache(), layer, weights, prefix, config, heads,
                                           kv_heads, d, &linear);
}

mx::array mlp(const mx::array& x, const WeightMap& weights, int layer, const ModelConfig& config) {
  return arch_detail::gated_mlp(x, weights, arch_detail::layer_prefix(layer) + "mlp.", config,
                                &linear);
}

mx::array ffn(const mx::array& x, const WeightMap& weights, int layer, const ModelConfig& config) {
  // The tensor's presence decides, layer by layer, not a config field.
  const std::string router = arch_detail::layer_prefix(layer) + "block_sparse_moe.gate.weight";
  if (arch_detail::find(weights, router) != nullptr) {
    return qwen3moe::moe_mlp(x, weights, layer, config);
  }
  return mlp(x, weights, layer, config);
}

mx::array output_projection(const mx::array& x, const WeightMap& weights, const std::string& prefix,
                            const ModelConfig& config) {
  return linear(x, weights, prefix, config);
}

mx::array forward_output(const mx::array& h, const WeightMap& weights, const ModelConfig& config,
                         int32_t n_tokens) {
  // Looked up before the count moves, so a checkpoint without it leaves cache_len alone.
  const mx::array& norm = arch_detail::need(weights, "model.norm.weight");
  cache_len += n_tokens;
  // Without lm_head.weight the embedding table doubles as the output head.
  const std::string head =
      arch_detail::find(weights, "lm_head.weight") != nullptr ? "lm_head" : "model.embed_tokens";
  // The request holds for one forward: it is cleared here, so the next call returns the last
  // position again.
  if (arch_all_logits_flag()) {
    arch_all_logits_flag() = false;
    return output_projection(rms_norm(h, norm, config.rms_norm_eps), weights, head, config);
  }
  // A one-element index array keeps the row axis, [5, hidden] becoming [1, hidden], and spares the
  // norm and the head the other rows.
  mx::array last = mx::take(h, mx::array({h.shape(0) - 1}, {1}, mx::int32), 0);
  return output_projection(rms_norm(last, norm, config.rms_norm_eps), weights, head, config);
}

mx::array forward(const mx::array& tokens, const WeightMap& weights, const ModelConfig& config) {
  // Must precede the reset test, which would otherwise look at and empty the cache of the sequence
  // that ran before.
  arch_detail::use_active_sequence(cache(), sequences);
  // The size test covers the first call, when the vectors are still empty.
  if (arch_reset_flag() || std::ssize(k_caches) < config.num_hidden_layers) {
    reset_cache(config.num_hidden_layers);
  }
  mx::array h = embed_tokens(weights, tokens, config);
  for (int i = 0; i < config.num_hidden_layers; ++i) {
    // A true return skips the whole layer, so its attention appends nothing to the cache, though
    // cache_len still advances at the end.
    if (arch_probe_enter(i, h)) continue;
    const std::string prefix = arch_detail::layer_prefix(i);
    mx::array x = rms_norm(h, arch_detail::need(weights, prefix + "input_layernorm.weight"),
                           config.rms_norm_eps);
    arch_probe_attn_input(x);
    // The residual sum and the next norm in one pass, with the bits of add then rms_norm.
    mx::array attn = attention(x, weights, i, config);
    // h becomes the residual sum and x its normalised copy; the right side is computed from the
    // old h before either is assigned.
    std::tie(h, x) = mx::fast::add_rms_norm(
        h, attn, arch_detail::need(weights, prefix + "post_attention_layernorm.weight"),
        config.rms_norm_eps);
    arch_probe_mlp_input(x);
    h = mx::add(h, ffn(x, weights, i, config));
    // Starts computing this layer while the loop builds the next one's graph.
    mx::async_eval(h);
  }
  arch_probe_finish(h);
  return forward_output(h, weights, config, tokens.shape(0));
}

}  // namespace quon::llama
