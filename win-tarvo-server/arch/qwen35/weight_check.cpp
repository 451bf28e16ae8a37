// Load-time checks of the dense hybrid family's weights against its configuration.
#include "win-tarvo-server/arch/qwen35/weight_check.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "win-tarvo-server/arch/qwen35/forward.h"
#include "win-tarvo-server/arch/weight_check.h"

namespace quon::qwen35 {
namespace {

// Compares a loaded weight map with the model configuration and throws std::runtime_error at the
// first mismatch, with a message naming the config key or tensor at fault. The configuration's own
// numbers are tested first, because later steps divide by them and build expected shapes from
// them. Then come surplus layers, the embedding, each layer in turn, the final norm and the output
// head. Each layer is checked as linear or full attention by its configured type, while its MLP
// check is passed in by the caller, so models with another MLP can share the rest.
const std::string kLayers = "language_model.model.layers.";

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

void positive(const char* key, long long v) {
  if (v <= 0) fail("config.json: " + std::string(key) + " (" + std::to_string(v) + ") must be positive");
}

void positive_finite(const char* key, float v) {
  // NaN and infinity fail the isfinite test, so neither gets through to the comparison with zero.
  if (!(std::isfinite(v) && v > 0)) {
    char buf[64];
    // %g keeps small values readable: -1e-07 prints as such, where std::to_string would give
    // -0.000000.
    std::snprintf(buf, sizeof buf, "%g", static_cast<double>(v));
    fail("config.json: " + std::string(key) + " (" + buf + ") must be a positive finite number");
  }
}

std::string shape_text(const mx::Shape& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

const mx::array& present(const WeightMap& weights, const std::string& name) {
  auto it = weights.find(name);
  // fail() does not return, so the iterator is dereferenced below only when the tensor was found.
  if (it == weights.end()) fail("checkpoint lacks tensor " + name);
  return it->second;
}

void expect_shape(const WeightMap& weights, const std::string& name, const mx::Shape& want,
                  const char* from) {
  const mx::array& a = present(weights, name);
  // The match is exact, rank included: [1, 64] does not pass for [64].
  if (a.shape() == want) return;
  fail("tensor " + name + " has shape " + shape_text(a.shape()) + " where the configuration (" +
       from + ") gives " + shape_text(want));
}

// No tensor of a layer at or past `layers`: the forward would answer from a model cut short.
void check_layer_count(const WeightMap& weights, int layers) {
  for (const auto& [name, array] : weights) {
    if (name.compare(0, kLayers.size(), kLayers) != 0) continue;
    const char* digits = name.c_str() + kLayers.size();
    char* end = nullptr;
    const long i = std::strtol(digits, &end, 10);
    // Names without a number and a dot right after the prefix are skipped. With 32 layers,
    // "layers.31." passes and "layers.32." is refused, since indices start at zero.
    if (end == digits || *end != '.' || i < layers) continue;
    fail("checkpoint holds tensor " + name + " of layer " + std::to_string(i) +
         ", beyond the num_hidden_layers (" + std::to_string(layers) + ") of config.json");
  }
}

void check_full_attention(const WeightMap& w, const std::string& P, const ModelConfig& c) {
  const int H = c.num_attention_heads, KVH = c.num_key_value_heads, Dh = c.head_dim;
  const std::string a = P + ".self_attn.";
  // The query projection carries the output gate: two head widths per query head.
  arch_detail::check_linear(w, a + "q_proj", 2 * H * Dh, c.hidden_size);
  arch_detail::check_linear(w, a + "k_proj", KVH * Dh, c.hidden_size);
  arch_detail::check_linear(w, a + "v_proj", KVH * Dh, c.hidden_size);
  // The norm has one weight per element of a single head, so its length does not depend on the
  // number of heads.
  expect_shape(w, a + "q_norm.weight", {Dh}, "head_dim");
  expect_shape(w, a + "k_norm.weight", {Dh}, "head_dim");
  // The input here is H * Dh, half of what q_proj puts out, because the gate half is not projected
  // back.
  arch_detail::check_linear(w, a + "o_proj", c.hidden_size, H * Dh);
}

void check_linear_attention(const WeightMap& w, const std::string& P, const ModelConfig& c) {
  const int key_dim = c.linear_num_key_heads * c.linear_key_head_dim;
  const int value_dim = c.linear_num_value_heads * c.linear_value_head_dim;
  // One projection yields query, key and value together, query and key being equally wide. With 2
  // key heads of 8 and 4 value heads of 8, that is 2 * 16 + 32 = 64 channels.
  const int conv_dim = 2 * key_dim + value_dim;
  const int Hv = c.linear_num_value_heads;
  const std::string a = P + ".linear_attn.";
  arch_detail::check_linear(w, a + "in_proj_qkv", conv_dim, c.hidden_size);
  arch_detail::check_linear(w, a + "in_proj_z", value_dim, c.hidden_size);
  arch_detail::check_linear(w, a + "in_proj_b", Hv, c.hidden_size);
  arch_detail::check_linear(w, a + "in_proj_a", Hv, c.hidden_size);
  // This is the loaded kernel layout; a checkpoint's (channels, 1, K) tensor fails here unless K
  // is 1, so the map must come from the loader.
  expect_shape(w, a + "conv1d.weight", {conv_dim, c.linear_conv_kernel_dim, 1},
               "channels by linear_conv_kernel_dim by 1");
  expect_shape(w, a + "A_log", {Hv}, "linear_num_value_heads");
  expect_shape(w, a + "dt_bias", {Hv}, "linear_num_value_heads");
  expect_shape(w, a + "norm.weight", {c.linear_value_head_dim}, "linear_value_head_dim");
  arch_detail::check_linear(w, a + "out_proj", c.hidden_size, value_dim);
}

// The MLP's width is the checkpoint's: the rows of its gate projection.
int mlp_width(const WeightMap& w, const std::string& gate) {
  // The .lr_a tensor is looked up first, so a gate stored that way needs no .weight; with neither,
  // the error names the missing .weight.
  if (auto it = w.find(gate + ".lr_a"); it != w.end()) return it->second.shape(0);
  return present(w, gate + ".weight").shape(0);
}

void check_mlp(const WeightMap& w, const std::string& P, const ModelConfig& c) {
  const std::string m = P + ".mlp";
  const std::string gate = mlp_proj_base(w, m, "gate_proj");
  // The configuration gives no width here, so the gate sets it for the other two: a gate with 96
  // rows requires 96 rows in up_proj and 96 columns in down_proj.
  const int width = mlp_width(w, gate);
  arch_detail::check_linear(w, gate, width, c.hidden_size);
  arch_detail::check_linear(w, mlp_proj_base(w, m, "up_proj"), width, c.hidden_size);
  arch_detail::check_linear(w, mlp_proj_base(w, m, "down_proj"), c.hidden_size, width);
}

}  // namespace

void check_weights(const WeightMap& weights, const ModelConfig& config) {
  check_hybrid_weights(weights, config, &check_mlp);
}

void check_hybrid_weights(const WeightMap& weights, const ModelConfig& config,
                          const MlpCheck& mlp) {
  positive_finite("rms_norm_eps", config.rms_norm_eps);
  positive("hidden_size", config.hidden_size);
  positive("num_hidden_layers", config.num_hidden_layers);
  positive("vocab_size", config.vocab_size);
  bool any_full = false, any_linear = false;
  // Any type other than "linear_attention" counts as full attention, the same split the per-layer
  // loop below makes.
  for (int i = 0; i < config.num_hidden_layers; ++i) {
    (config.layer_type(i) == "linear_attention" ? any_linear : any_full) = true;
  }
  // Settings of an attention kind that no layer uses are not checked, so they may stay zero.
  if (any_full) {
    positive_finite("rope_theta", config.rope_theta);
    positive("num_attention_heads", config.num_attention_heads);
    positive("num_key_value_heads", config.num_key_value_heads);
    positive("head_dim", config.head_dim);
    // The positive checks above must come first, since a zero divisor makes this remainder
    // undefined.
    if (config.num_attention_heads % config.num_key_value_heads != 0) {
      fail("config.json: num_attention_heads (" + std::to_string(config.num_attention_heads) +
           ") is not a multiple of num_key_value_heads (" +
           std::to_string(config.num_key_value_heads) + ")");
    }
  }
  if (any_linear) {
    positive("linear_key_head_dim", config.linear_key_head_dim);
    positive("linear_num_key_heads", config.linear_num_key_heads);
    positive("linear_num_value_heads", config.linear_num_value_heads);
    positive("linear_value_head_dim", config.linear_value_head_dim);
    positive("linear_conv_kernel_dim", config.linear_conv_kernel_dim);
    // Each key head serves a run of value heads; the recurrence assumes whole runs.
    if (config.linear_num_value_heads % config.linear_num_key_heads != 0) {
      // For example, 8 value heads over 4 key heads give runs of two, while 6 over 4 are refused.
      fail("config.json: linear_num_value_heads (" +
           std::to_string(config.linear_num_value_heads) +
           ") is not a multiple of linear_num_key_heads (" +
           std::to_string(config.linear_num_key_heads) + ")");
    }
  }
  // This catches layers beyond the configured count; the loop below catches missing ones, as it
  // asks for tensors of every index.
  check_layer_count(weights, config.num_hidden_layers);
  const std::string embed = "language_model.model.embed_tokens";
  arch_detail::check_linear(weights, embed, config.vocab_size, config.hidden_size);
  for (int i = 0; i < config.num_hidden_layers; ++i) {
    // The prefix has no trailing dot; each check appends its own, as in ".mlp".
    const std::string P = kLayers + std::to_string(i);
    expect_shape(weights, P + ".input_layernorm.weight", {config.hidden_size}, "hidden_size");
    expect_shape(weights, P + ".post_attention_layernorm.weight", {config.hidden_size},
                 "hidden_size");
    if (config.layer_type(i) == "linear_attention") {
      check_linear_attention(weights, P, config);
    } else {
      check_full_attention(weights, P, config);
    }
    mlp(weights, P, config);
  }
  expect_shape(weights, "language_model.model.norm.weight", {config.hidden_size}, "hidden_size");
  const std::string head = lm_head_base(weights, config);
  // A head that resolves to the embedding was already checked above with the same dimensions.
  if (head != embed) arch_detail::check_linear(weights, head, config.vocab_size, config.hidden_size);
}

}  // namespace quon::qwen35
