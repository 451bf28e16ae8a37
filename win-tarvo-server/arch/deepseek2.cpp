// The DeepSeek-V2 forward, its linear layer, norms, dense and expert feed-forwards and the
// latent cache of the running sequence.
#include "win-tarvo-server/arch/deepseek2.h"

#include <stdexcept>

#include "win-tarvo-server/arch/layers.h"
#include "win-tarvo-server/arch/quant_shape.h"
#include "win-tarvo-server/generate/arch_flags.h"
#include "win-tarvo-server/generate/arch_registry.h"

namespace quon::deepseek2 {

// The state of the one running sequence, shared with the attention code. reset_cache sizes the
// lists to the layer count, write_latent appends to one layer's two entries, and the attention
// paths read them back. cache_len is the position of the current forward's first token; it stays
// fixed while the layers run and moves once, in forward_output, so each layer rotates from the
// same offset.
std::vector<mx::array> latent_cache;
std::vector<mx::array> rope_cache;
int32_t cache_len = 0;

namespace {

// An empty entry is replaced, not concatenated, because the [0] placeholder has a different rank
// from the [L, width] rows.
void append_rows(mx::array& entry, const mx::array& rows) {
  entry = entry.size() == 0 ? rows : mx::concatenate({entry, rows}, 0);
}

}  // namespace

namespace detail {

// A forward whose lists were sized for fewer layers (no reset since another model, or none at
// all) must not read past them.
mx::array& cache_slot(std::vector<mx::array>& list, int32_t layer) {
  // The sign is tested before the cast, which would turn a negative layer into a huge index.
  if (layer < 0 || static_cast<size_t>(layer) >= list.size()) {
    throw std::runtime_error("deepseek2: layer " + std::to_string(layer) +
                             " has no latent cache entry (the cache holds " +
                             std::to_string(list.size()) +
                             " layers); a sequence must start with a cache reset");
  }
  return list[static_cast<size_t>(layer)];
}

const MlaConfig& need_mla(const ModelConfig& config) {
  if (!config.mla) {
    throw std::runtime_error(
        "deepseek2: the configuration has no latent-attention widths (kv_lora_rank, "
        "qk_nope_head_dim, qk_rope_head_dim, v_head_dim)");
  }
  return *config.mla;
}

}  // namespace detail

// --- the latent cache ---------------------------------------------------------------------------

void reset_cache(int n_layers) {
  arch_detail::reset_cache({latent_cache, rope_cache, cache_len}, n_layers);
}

// The projection yields R + P columns: the first R are normalised as the latent, the last P are
// rotated as the positional key without a norm. With cache_len 10 and L = 3 the keys get positions
// 10, 11 and 12. Both appends come last, so a missing weight throws before either entry grows and
// the two keep the same number of rows.
void write_latent(const mx::array& x, const WeightMap& weights, int32_t layer,
                  const ModelConfig& config) {
  mx::array& latents = detail::cache_slot(latent_cache, layer);
  mx::array& keys = detail::cache_slot(rope_cache, layer);
  const MlaConfig& mla = detail::need_mla(config);
  const std::string prefix = arch_detail::layer_prefix(layer) + "self_attn.";
  const int32_t R = mla.kv_lora_rank;
  const int32_t P = mla.qk_rope_head_dim;
  const mx::array kv = linear(x, weights, prefix + "kv_a_proj_with_mqa", config);
  const int32_t L = kv.shape(0);
  mx::array c = mx::slice(kv, {0, 0}, {L, R});
  c = rms_norm(c, W(weights, prefix + "kv_a_layernorm.weight"), config);
  mx::array k = apply_rope(mx::slice(kv, {0, R}, {L, R + P}), cache_len, config);
  append_rows(latents, c);
  append_rows(keys, k);
}

// Counts one layer: widths of 512 and 64 give 576 values per token.
int32_t cached_values_per_token(const MlaConfig& mla) {
  return mla.kv_lora_rank + mla.qk_rope_head_dim;
}

// What a plain cache would hold per layer: for each head a key of N + P and a value of V. 128
// heads with widths 128, 64 and 128 give 40960.
int32_t full_kv_values_per_token(const MlaConfig& mla, int32_t n_heads) {
  return n_heads * (mla.qk_nope_head_dim + mla.qk_rope_head_dim + mla.v_head_dim);
}

// --- weights, linear, norms -------------------------------------------------------------------

const mx::array& W(const WeightMap& weights, const std::string& key) {
  const mx::array* w = arch_detail::find(weights, key);
  if (w == nullptr) throw std::runtime_error("deepseek2: missing weight '" + key + "'");
  return *w;
}

mx::array linear(const mx::array& x, const WeightMap& weights, const std::string& name,
                 const ModelConfig& config) {
  // The low-rank pair counts only when both halves exist; with just one of them the ordinary
  // weight is still required.
  const bool low_rank = arch_detail::find(weights, name + ".lr_a") != nullptr &&
                        arch_detail::find(weights, name + ".lr_b") != nullptr;
  if (!low_rank) {
    W(weights, name + ".weight");  // this family's text for a missing weight
  }
  arch_detail::LinearRules rules;
  rules.adapter = true;  // fine-tuning adapts these projections
  return arch_detail::linear(x, weights, name, config, rules);
}

mx::array rms_norm(const mx::array& x, const mx::array& weight, const ModelConfig& config) {
  return mx::fast::rms_norm(x, weight, config.rms_norm_eps);
}

mx::array embed_tokens(const WeightMap& weights, const mx::array& tokens,
                       const ModelConfig& config) {
  // Called only for its exception, so a missing embedding is reported in this family's wording.
  W(weights, "model.embed_tokens.weight");
  return arch_detail::embed_tokens(weights, tokens, config);
}

// Passing this namespace's linear gives the three projections its adapter rule and its
// missing-weight error.
mx::array dense_mlp(const mx::array& x, const WeightMap& weights, const std::string& prefix,
                    const ModelConfig& config) {
  return arch_detail::gated_mlp(x, weights, prefix, config, &linear);
}

// Each of the T rows is routed to its k best-scoring experts, whose outputs are summed by router
// weight; the shared experts, if the checkpoint has them, then see every row.
mx::array moe_mlp(const mx::array& x, const WeightMap& weights, int32_t layer,
                  const ModelConfig& config) {
  const std::string M = arch_detail::layer_prefix(layer) + "mlp.";
  const int32_t T = x.shape(0);
  const int32_t k = config.num_experts_per_tok;
  const mx::array scores = mx::softmax(linear(x, weights, M + "gate", config), -1, false);
  // argsort is ascending, so sorting the negated scores puts the largest first and the slice keeps
  // the top k.
  const mx::array order = mx::argsort(mx::negative(scores), -1);
  const mx::array inds = mx::slice(order, {0, 0}, {T, k});
  mx::array w = mx::take_along_axis(scores, inds, -1);
  // Kept scores of 0.5 and 0.3 become 0.625 and 0.375; without the flag they are used as they are
  // and sum to less than 1.
  if (config.norm_topk_prob) w = mx::divide(w, mx::sum(w, -1, true));

  const std::string base = M + "switch_mlp.";
  // Applies one stacked projection, with inds [T, k] choosing the expert matrix for each row. The
  // result [T, k, 1, out] loses its unit axis. Experts must be packed here: a stack without
  // ".scales" throws.
  auto project = [&](const std::string& name, const mx::array& a) {
    const std::string stem = base + name;
    std::optional<mx::array> biases;
    if (const mx::array* b = arch_detail::find(weights, stem + ".biases")) biases = *b;
    const mx::array& wq = W(weights, stem + ".weight");
    const mx::array& sc = W(weights, stem + ".scales");
    if (a.ndim() == 0 || wq.ndim() == 0 || sc.ndim() == 0) {
      throw std::runtime_error("deepseek2: " + stem + " needs a feature axis");
    }
    QuantShape qs;
    try {
      qs = infer_quant_shape(a.shape(-1), wq.shape(-1), sc.shape(-1));
    } catch (const std::invalid_argument& e) {
      throw std::runtime_error("deepseek2: " + stem + ": " + e.what());
    }
    return mx::squeeze(mx::gather_qmm(a, wq, sc, biases, std::nullopt, inds, true, qs.group_size,
                                      qs.bits, config.quant_mode, false),
                       -2);
  };
  // Shape [T, 1, 1, hidden]: the second axis broadcasts against the k chosen experts and the third
  // is the single matrix row.
  const mx::array xe = mx::expand_dims(mx::expand_dims(x, -2), -2);
  const mx::array gate = project("gate_proj", xe);
  const mx::array up = project("up_proj", xe);
  // gate · sigmoid(gate) is the SiLU activation. h is [T, k, width], already separate per expert,
  // so down_proj needs only the one unit row axis added.
  const mx::array h = mx::multiply(mx::multiply(gate, mx::sigmoid(gate)), up);
  const mx::array down = project("down_proj", mx::expand_dims(h, -2));
  mx::array y = mx::sum(mx::multiply(mx::reshape(w, {T, k, 1}), down), 1, false);
  // The factor is created in y's dtype so that the product is not promoted to another type. It
  // precedes the shared experts, whose output is therefore not scaled.
  if (config.routed_scaling_factor != 1.0f) {
    y = mx::multiply(y, mx::array(config.routed_scaling_factor, y.dtype()));
  }
  if (arch_detail::find(weights, M + "shared_experts.gate_proj.weight") != nullptr) {
    y = mx::add(y, dense_mlp(x, weights, M + "shared_experts.", config));
  }
  return y;
}

// --- forward ------------------------------------------------------------------------------------

bool is_dense_layer(const ModelConfig& config, int32_t layer) {
  return layer < config.first_k_dense_replace;
}

mx::array forward_output(const mx::array& h, const WeightMap& weights, const ModelConfig& config,
                         int32_t n_tokens) {
  // The norm is fetched before the count moves, so a checkpoint without it leaves cache_len
  // as it was, like every other error of a forward.
  const mx::array& norm = W(weights, "model.norm.weight");
  cache_len += n_tokens;
  // Training scores every position; serving needs only the last one's prediction.
  const bool all_rows = arch_all_logits_flag();
  // The flag holds for one forward only; the next one returns to last-row logits unless it is set
  // again.
  arch_all_logits_flag() = false;
  // The one-element index array keeps the row axis, so the result is [1, hidden] and not [hidden].
  const mx::array rows = all_rows ? h : mx::take(h, mx::array({h.shape(0) - 1}, {1}, mx::int32), 0);
  const mx::array x = rms_norm(rows, norm, config);
  // A checkpoint without its own head reuses the embedding matrix as the output projection.
  const std::string head =
      arch_detail::find(weights, "lm_head.weight") != nullptr ? "lm_head" : "model.embed_tokens";
  return linear(x, weights, head, config);
}

mx::array forward(const mx::array& tokens, const WeightMap& weights, const ModelConfig& config) {
  if (arch_reset_flag()) reset_cache(config.num_hidden_layers);
  // Checked before any layer runs, so a list that is too short fails without a partly extended
  // cache. Longer lists are accepted.
  if (latent_cache.size() < static_cast<size_t>(config.num_hidden_layers) ||
      rope_cache.size() < static_cast<size_t>(config.num_hidden_layers)) {
    throw std::runtime_error("deepseek2: the latent cache holds " +
                             std::to_string(latent_cache.size()) + " layers, the model has " +
                             std::to_string(config.num_hidden_layers) +
                             "; a sequence must start with a cache reset");
  }
  mx::array h = embed_tokens(weights, tokens, config);
  for (int32_t i = 0; i < config.num_hidden_layers; ++i) {
    const std::string prefix = arch_detail::layer_prefix(i);
    mx::array x = rms_norm(h, W(weights, prefix + "input_layernorm.weight"), config);
    h = mx::add(h, attention(x, weights, i, config));
    x = rms_norm(h, W(weights, prefix + "post_attention_layernorm.weight"), config);
    h = mx::add(h, is_dense_layer(config, i) ? dense_mlp(x, weights, prefix + "mlp.", config)
                                             : moe_mlp(x, weights, i, config));
    // Starts computing this layer while the graph of the next one is still being built.
    mx::async_eval(h);
  }
  return forward_output(h, weights, config, tokens.shape(0));
}

}  // namespace quon::deepseek2
