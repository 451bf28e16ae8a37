// The dense Qwen 3 forward, its layers and its cache snapshots.
#include "win-tarvo-server/arch/qwen3dense.h"

#include <stdexcept>

#include "win-tarvo-server/arch/layers.h"
#include "win-tarvo-server/generate/layer_eval.h"

namespace quon::qwen3dense {

std::vector<mx::array> k_caches;
std::vector<mx::array> v_caches;
int32_t cache_len = 0;

namespace {

arch_detail::KvCache cache() { return {k_caches, v_caches, cache_len}; }
arch_detail::ParkedSequences sequences;

// The pair acts on the active sequence's cache.
std::shared_ptr<ArchCacheSnapshot> save_snapshot() {
  arch_detail::use_active_sequence(cache(), sequences);
  auto snap = std::make_shared<DenseKvSnap>();
  snap->saved_k = k_caches;
  snap->saved_v = v_caches;
  snap->saved_len = cache_len;
  for (const auto* list : {&snap->saved_k, &snap->saved_v}) {
    for (const mx::array& a : *list) snap->bytes += a.nbytes();
  }
  return snap;
}

void restore_snapshot(const std::shared_ptr<ArchCacheSnapshot>& base) {
  // After a model switch another family's pair may be in force; its snapshots must not be
  // read as ours.
  auto snap = std::dynamic_pointer_cast<DenseKvSnap>(base);
  if (!snap) throw std::runtime_error("qwen3dense: cannot restore a snapshot of another model");
  arch_detail::use_active_sequence(cache(), sequences);
  k_caches = snap->saved_k;
  v_caches = snap->saved_v;
  cache_len = snap->saved_len;
}

}  // namespace

void register_forward_snapshot_once() {
  // A load clears the pair, so the family registers again at its first forward after one.
  if (arch_has_snapshot_fns()) return;
  arch_register_snapshot_fns(&save_snapshot,
                             [](std::shared_ptr<ArchCacheSnapshot> s) { restore_snapshot(s); });
}

mx::array qlinear(const mx::array& x, const WeightMap& weights, const std::string& name,
                  const ModelConfig& config) {
  arch_detail::LinearRules rules;
  rules.bias_on_low_rank = true;
  rules.adapter = true;
  return arch_detail::linear(x, weights, name, config, rules);
}

mx::array embed_tokens(const WeightMap& weights, const mx::array& tokens,
                       const ModelConfig& config) {
  return arch_detail::embed_tokens(weights, tokens, config);
}

mx::array rms_norm(const mx::array& x, const mx::array& weight) {
  return mx::fast::rms_norm(x, weight, 1e-6f);
}

void reset_cache(int n_layers) { arch_detail::reset_cache(cache(), n_layers); }

std::tuple<mx::array, mx::array, mx::array> attn_qkv_rope(
    const mx::array& x, const WeightMap& weights, const std::string& prefix,
    const ModelConfig& config, int n_tokens, int n_heads, int n_kv_heads, int head_dim) {
  arch_detail::AttnRules rules;
  rules.linear = &qlinear;
  rules.head_norm = true;
  rules.rope_dims = head_dim;
  return arch_detail::attn_qkv_rope(x, weights, prefix, config, n_tokens, n_heads, n_kv_heads,
                                    head_dim, rules, cache_len);
}

mx::array attention(const mx::array& x, const WeightMap& weights, int layer,
                    const ModelConfig& config) {
  const std::string prefix = arch_detail::layer_prefix(layer) + "self_attn.";
  const int n = x.shape(0);
  const int heads = config.num_attention_heads;
  const int kv_heads = config.num_key_value_heads;
  const int d = config.head_dim;
  if (heads < 1 || kv_heads < 1 || heads % kv_heads != 0 || d < 1) {
    throw std::runtime_error("qwen3dense: num_attention_heads (" + std::to_string(heads) +
                             ") must be a positive multiple of num_key_value_heads (" +
                             std::to_string(kv_heads) + ") and head_dim positive");
  }
  auto [q, k, v] = attn_qkv_rope(x, weights, prefix, config, n, heads, kv_heads, d);
  return arch_detail::attention_over_cache(q, k, v, cache(), layer, weights, prefix, config, heads,
                                           kv_heads, d, &qlinear);
}

mx::array dense_mlp(const mx::array& x, const WeightMap& weights, int layer,
                    const ModelConfig& config) {
  return arch_detail::gated_mlp(x, weights, arch_detail::layer_prefix(layer) + "mlp.", config,
                                &qlinear);
}

mx::array forward_output(const mx::array& h, const WeightMap& weights, const ModelConfig& config,
                         int32_t n_tokens) {
  const mx::array& norm = arch_detail::need(weights, "model.norm.weight");
  cache_len += n_tokens;
  const std::string head =
      arch_detail::find(weights, "lm_head.weight") != nullptr ? "lm_head" : "model.embed_tokens";
  if (arch_all_logits_flag()) {
    arch_all_logits_flag() = false;
    return qlinear(rms_norm(h, norm), weights, head, config);
  }
  mx::array last = mx::take(h, mx::array({h.shape(0) - 1}, {1}, mx::int32), 0);
  mx::array x = rms_norm(last, norm);
  arch_set_last_hidden(x);
  return qlinear(x, weights, head, config);
}

mx::array forward(const mx::array& tokens, const WeightMap& weights, const ModelConfig& config) {
  register_forward_snapshot_once();
  arch_detail::use_active_sequence(cache(), sequences);
  if (arch_reset_flag() || std::ssize(k_caches) < config.num_hidden_layers) {
    reset_cache(config.num_hidden_layers);
  }
  mx::array h = embed_tokens(weights, tokens, config);
  const int32_t n_tokens = tokens.shape(0);
  for (int i = 0; i < config.num_hidden_layers; ++i) {
    if (arch_probe_enter(i, h)) continue;
    const std::string prefix = arch_detail::layer_prefix(i);
    mx::array x = rms_norm(h, arch_detail::need(weights, prefix + "input_layernorm.weight"));
    arch_probe_attn_input(x);
    h = mx::add(h, attention(x, weights, i, config));
    x = rms_norm(h, arch_detail::need(weights, prefix + "post_attention_layernorm.weight"));
    arch_probe_mlp_input(x);
    h = mx::add(h, dense_mlp(x, weights, i, config));
    if (!arch_train_moe_flag()) mx::async_eval(h);
    if (n_tokens > 1) eval_layer_boundary(h, i, config.num_hidden_layers);
  }
  arch_probe_finish(h);
  return forward_output(h, weights, config, n_tokens);
}

}  // namespace quon::qwen3dense
