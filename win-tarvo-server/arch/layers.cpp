// The shared building blocks of the classic families.
#include "win-tarvo-server/arch/layers.h"

#include <cmath>
#include <deque>
#include <stdexcept>
#include <unordered_map>

#include "win-tarvo-server/arch/quant_shape.h"
#include "win-tarvo-server/backend/qmm_packed.h"
#include "win-tarvo-server/generate/arch_registry.h"
#include "win-tarvo-server/train/lora.h"

namespace quon {

mx::array add_linear_bias(mx::array y, const WeightMap& weights, const std::string& name) {
  const mx::array* bias = arch_detail::find(weights, name + ".bias");
  if (bias == nullptr) return y;
  return mx::add(y, *bias);
}

namespace arch_detail {

const mx::array* find(const WeightMap& weights, const std::string& name) {
  auto it = weights.find(name);
  return it == weights.end() ? nullptr : &it->second;
}

const mx::array& need(const WeightMap& weights, const std::string& name) {
  const mx::array* w = find(weights, name);
  if (w == nullptr) throw std::runtime_error("weight missing: " + name);
  return *w;
}

const std::string& layer_prefix(int layer) {
  // Built once per layer index: a decode step asks for every layer's prefix.
  thread_local std::deque<std::string> prefixes;  // grows without moving what it holds
  thread_local std::string other;
  if (layer < 0) {
    other = "model.layers." + std::to_string(layer) + ".";
    return other;
  }
  while (std::ssize(prefixes) <= layer) {
    prefixes.push_back("model.layers." + std::to_string(prefixes.size()) + ".");
  }
  return prefixes[static_cast<size_t>(layer)];
}

namespace {

// The names of one projection's tensors. They are built the first time the projection is used
// on a thread and kept, so a decode step looks its tensors up without building strings. Only
// names are kept, never the tensors: each call looks them up in the map it is given, so a map
// that changes (a reload, a streamed layer group, a test that removes a tensor) is always read
// as it is.
struct LinearNames {
  std::string weight, scales, biases, bias, lr_a, lr_b;
};

const LinearNames& linear_names(const std::string& name) {
  thread_local std::unordered_map<std::string, LinearNames> table;
  auto it = table.find(name);
  if (it == table.end()) {
    it = table
             .emplace(name, LinearNames{name + ".weight", name + ".scales", name + ".biases",
                                        name + ".bias", name + ".lr_a", name + ".lr_b"})
             .first;
  }
  return it->second;
}

mx::array quantized_product(const mx::array& x, const WeightMap& weights, const LinearNames& names,
                            const mx::array& scales, const std::string& name,
                            const ModelConfig& config) {
  const mx::array& w = need(weights, names.weight);
  std::optional<mx::array> biases;
  if (const mx::array* b = find(weights, names.biases)) biases = *b;
  if (x.ndim() == 0 || w.ndim() == 0 || scales.ndim() == 0) {
    throw std::runtime_error("quantized weight " + name + ": operands must have a feature axis");
  }
  QuantShape qs;
  try {
    qs = infer_quant_shape(x.shape(-1), w.shape(-1), scales.shape(-1));
  } catch (const std::invalid_argument& e) {
    throw std::runtime_error(name + ": " + e.what());
  }
  const std::string& mode = config.quant_mode;
  if (mode == "ternary" && qs.bits == 2) {
    return qmm_packed(x, w, scales, biases, qs.group_size, qs.bits, true);
  }
  if (mode != "ternary" && qs.bits == 1) {
    return qmm_packed(x, w, scales, biases, qs.group_size, qs.bits, false);
  }
  return mx::quantized_matmul(x, w, scales, biases, true, qs.group_size, qs.bits, mode);
}

}  // namespace

mx::array linear(const mx::array& x, const WeightMap& weights, const std::string& name,
                 const ModelConfig& config, const LinearRules& rules) {
  const LinearNames& names = linear_names(name);
  const mx::array* lr_a = find(weights, names.lr_a);
  const mx::array* lr_b = find(weights, names.lr_b);
  const mx::array* bias = find(weights, names.bias);
  if (lr_a != nullptr && lr_b != nullptr) {
    mx::array y =
        mx::matmul(mx::matmul(x, mx::transpose(*lr_b, {1, 0})), mx::transpose(*lr_a, {1, 0}));
    return rules.bias_on_low_rank && bias != nullptr ? mx::add(y, *bias) : y;
  }
  const mx::array* scales = find(weights, names.scales);
  mx::array y = scales != nullptr
                    ? quantized_product(x, weights, names, *scales, name, config)
                    : mx::matmul(x, mx::transpose(need(weights, names.weight), {1, 0}));
  if (rules.adapter) {
    LoRAState* state = lora_active();
    if (state != nullptr && state->has(name)) y = mx::add(y, lora_delta_for(x, state, name));
  }
  if (bias != nullptr) y = mx::add(y, *bias);
  return y;
}

std::vector<mx::array> linear_group(const mx::array& x, const WeightMap& weights,
                                    const std::vector<std::string>& names,
                                    const ModelConfig& config, LinearFn linear) {
  std::vector<mx::array> out;
  // Projections of one x, all in the plain quantised form (no low-rank factors, bias or
  // adapter delta, one format), are one node: one pass over the threads.
  if (names.size() > 1 && x.ndim() == 2) {
    const LoRAState* lora = lora_active();
    std::vector<mx::QuantizedWeights> ws;
    QuantShape qs{};
    for (const std::string& name : names) {
      const LinearNames& n = linear_names(name);
      const mx::array* w = find(weights, n.weight);
      const mx::array* sc = find(weights, n.scales);
      if (w == nullptr || sc == nullptr || w->ndim() != 2 || sc->ndim() != 2 ||
          find(weights, n.lr_a) != nullptr || find(weights, n.bias) != nullptr ||
          (lora != nullptr && lora->has(name))) {
        break;
      }
      QuantShape q;
      try {
        q = infer_quant_shape(x.shape(-1), w->shape(-1), sc->shape(-1));
      } catch (const std::invalid_argument&) {
        break;  // the one-product path reports it
      }
      const bool packed = config.quant_mode == "ternary" ? q.bits == 2 : q.bits == 1;
      if (packed || (!ws.empty() && (q.bits != qs.bits || q.group_size != qs.group_size))) break;
      qs = q;
      std::optional<mx::array> b;
      if (const mx::array* bi = find(weights, n.biases)) b = *bi;
      ws.push_back({*w, *sc, b});
    }
    if (ws.size() == names.size()) {
      return mx::quantized_matmul_group(x, ws, qs.group_size, qs.bits, config.quant_mode);
    }
  }
  for (const std::string& name : names) out.push_back(linear(x, weights, name, config));
  return out;
}

mx::array embed_tokens(const WeightMap& weights, const mx::array& tokens,
                       const ModelConfig& config) {
  const std::string table = "model.embed_tokens.";
  if (find(weights, table + "scales") == nullptr) {
    return mx::take(need(weights, table + "weight"), tokens, 0);
  }
  const mx::array& w = need(weights, table + "weight");
  const mx::array& scales = need(weights, table + "scales");
  std::optional<mx::array> biases;
  if (const mx::array* b = find(weights, table + "biases")) biases = *b;
  if (w.ndim() == 0 || scales.ndim() == 0) {
    throw std::runtime_error("quantized embedding table must have rows");
  }
  QuantShape qs;
  try {
    qs = infer_quant_shape(config.hidden_size, w.shape(-1), scales.shape(-1));
  } catch (const std::invalid_argument& e) {
    throw std::runtime_error(std::string("model.embed_tokens: ") + e.what());
  }
  mx::array dense = mx::dequantize(w, scales, biases, qs.group_size, qs.bits, config.quant_mode);
  return mx::take(dense, tokens, 0);
}

void reset_cache(KvCache cache, int n_layers) {
  // Built first so that a bad count leaves the running cache as it was.
  std::vector<mx::array> k(static_cast<size_t>(n_layers), mx::zeros({0}, mx::float32));
  std::vector<mx::array> v(k);
  cache.k = std::move(k);
  cache.v = std::move(v);
  cache.len = 0;
  arch_reset_flag() = false;
}

void use_active_sequence(KvCache cache, ParkedSequences& seqs) {
  const uint64_t active = arch_active_seq();
  if (active == seqs.running) return;
  seqs.parked[seqs.running] = {std::move(cache.k), std::move(cache.v), cache.len};
  auto it = seqs.parked.find(active);
  if (it == seqs.parked.end()) {
    cache.k.clear();
    cache.v.clear();
    cache.len = 0;
  } else {
    cache.k = std::move(std::get<0>(it->second));
    cache.v = std::move(std::get<1>(it->second));
    cache.len = std::get<2>(it->second);
    seqs.parked.erase(it);
  }
  seqs.running = active;
}

namespace {

mx::array split_heads(const mx::array& a, int n_tokens, int heads, int head_dim) {
  // One position: [1, heads * head_dim] already is [1, heads, 1, head_dim] in memory, so a
  // decode step takes one view node here instead of three.
  if (n_tokens == 1) return mx::reshape(a, {1, heads, 1, head_dim});
  mx::array r = mx::reshape(a, {n_tokens, heads, head_dim});
  r = mx::transpose(r, {1, 0, 2});
  return mx::reshape(r, {1, heads, n_tokens, head_dim});
}

}  // namespace

std::tuple<mx::array, mx::array, mx::array> attn_qkv_rope(const mx::array& x,
                                                          const WeightMap& weights,
                                                          const std::string& prefix,
                                                          const ModelConfig& config, int n_tokens,
                                                          int n_heads, int n_kv_heads, int head_dim,
                                                          const AttnRules& rules, int offset) {
  std::vector<mx::array> qkv = linear_group(
      x, weights, {prefix + "q_proj", prefix + "k_proj", prefix + "v_proj"}, config, rules.linear);
  mx::array q = qkv[0], k = qkv[1], v = qkv[2];
  q = split_heads(q, n_tokens, n_heads, head_dim);
  k = split_heads(k, n_tokens, n_kv_heads, head_dim);
  v = split_heads(v, n_tokens, n_kv_heads, head_dim);
  if (rules.head_norm) {
    const mx::array& qn = need(weights, prefix + "q_norm.weight");
    const mx::array& kn = need(weights, prefix + "k_norm.weight");
    q = mx::fast::rms_norm(q, qn, 1e-6f);
    k = mx::fast::rms_norm(k, kn, 1e-6f);
  }
  q = mx::fast::rope(q, rules.rope_dims, false, config.rope_theta, 1.0f, offset);
  k = mx::fast::rope(k, rules.rope_dims, false, config.rope_theta, 1.0f, offset);
  return {q, k, v};
}

mx::array attention_over_cache(const mx::array& q, const mx::array& k, const mx::array& v,
                               KvCache cache, int layer, const WeightMap& weights,
                               const std::string& prefix, const ModelConfig& config, int n_heads,
                               int n_kv_heads, int head_dim, LinearFn linear) {
  const int n_tokens = q.shape(2);
  mx::array& kc = cache.k[static_cast<size_t>(layer)];
  mx::array& vc = cache.v[static_cast<size_t>(layer)];
  if (kc.ndim() <= 3) {
    kc = k;
    vc = v;
  } else {
    // The framework appends in place when the old entry ends at its buffer's watermark, so
    // decode does not copy the whole cache every step.
    kc = mx::concatenate({kc, k}, 2);
    vc = mx::concatenate({vc, v}, 2);
  }
  // The framework reads repeated key/value heads as grouped heads without materialising them.
  const int n_rep = n_heads / n_kv_heads;
  mx::array keys = mx::repeat(kc, n_rep, 1);
  mx::array values = mx::repeat(vc, n_rep, 1);
  const float scale = 1.0f / std::sqrt(static_cast<float>(head_dim));
  mx::array o =
      mx::fast::scaled_dot_product_attention(q, keys, values, scale, n_tokens > 1 ? "causal" : "");
  if (n_tokens == 1) {
    o = mx::reshape(o, {1, n_heads * head_dim});
  } else {
    o = mx::reshape(o, {n_heads, n_tokens, head_dim});
    o = mx::transpose(o, {1, 0, 2});
    o = mx::reshape(o, {n_tokens, n_heads * head_dim});
  }
  arch_probe_o_input(o);
  return linear(o, weights, prefix + "o_proj", config);
}

mx::array gated_mlp(const mx::array& x, const WeightMap& weights, const std::string& prefix,
                    const ModelConfig& config, LinearFn linear) {
  std::vector<mx::array> gu =
      linear_group(x, weights, {prefix + "gate_proj", prefix + "up_proj"}, config, linear);
  // One node for silu(g) * u, with the bits of the three ops.
  return linear(mx::silu_gate(gu[0], gu[1]), weights, prefix + "down_proj", config);
}

}  // namespace arch_detail
}  // namespace quon
