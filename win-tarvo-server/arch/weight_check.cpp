// Load-time checks of the classic dense families' weights against their configuration.
#include "win-tarvo-server/arch/weight_check.h"

#include <cstdint>
#include <stdexcept>

#include "win-tarvo-server/arch/layers.h"

namespace quon::arch_detail {
namespace {

std::string shape_text(const mx::Shape& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i != 0) s += ", ";
    s += std::to_string(shape[i]);
  }
  return s + "]";
}

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

const mx::array& present(const WeightMap& weights, const std::string& name) {
  const mx::array* a = find(weights, name);
  if (a == nullptr) fail("checkpoint lacks tensor " + name);
  return *a;
}

void expect_shape(const std::string& name, const mx::array& a, const mx::Shape& want,
                  const char* from) {
  if (a.shape() == want) return;
  fail("tensor " + name + " has shape " + shape_text(a.shape()) + " where the configuration (" +
       from + ") gives " + shape_text(want));
}

bool supported_bits(int64_t b) { return (b >= 1 && b <= 6) || b == 8; }
bool supported_group(int64_t g) { return g == 32 || g == 64 || g == 128; }

// Packed words and scales of `out` rows of `in` features: some supported bit width and group
// size must account for both exactly.
void check_packed(const WeightMap& weights, const std::string& stem, int out, int in) {
  const std::string wname = stem + ".weight";
  const std::string sname = stem + ".scales";
  const mx::array& w = present(weights, wname);
  const mx::array& scales = present(weights, sname);
  if (w.ndim() != 2 || w.shape(0) != out) {
    fail("tensor " + wname + " has shape " + shape_text(w.shape()) + " where the configuration " +
         "gives " + std::to_string(out) + " rows of packed words");
  }
  if (scales.ndim() != 2 || scales.shape(0) != out) {
    fail("tensor " + sname + " has shape " + shape_text(scales.shape()) +
         " where the configuration gives " + std::to_string(out) + " rows of scales");
  }
  const int64_t bits_per_row = 32 * static_cast<int64_t>(w.shape(1));
  const int64_t groups = scales.shape(1);
  const bool fits = in > 0 && groups > 0 && bits_per_row % in == 0 && in % groups == 0 &&
                    supported_bits(bits_per_row / in) && supported_group(in / groups);
  if (!fits) {
    fail("tensor " + wname + " " + shape_text(w.shape()) + " with scales " +
         shape_text(scales.shape()) + " packs no supported bit width and group size for the " +
         std::to_string(in) + " input features the configuration gives");
  }
  if (const mx::array* b = find(weights, stem + ".biases"); b != nullptr) {
    expect_shape(stem + ".biases", *b, scales.shape(), "the shape of the scales");
  }
}

void check_norm(const WeightMap& weights, const std::string& name, int width, const char* from) {
  expect_shape(name, present(weights, name), {width}, from);
}

void positive(const char* key, int v) {
  if (v <= 0) {
    fail("config.json: " + std::string(key) + " (" + std::to_string(v) + ") must be positive");
  }
}

// The router and the three stacked expert projections of one expert layer under `prefix`.
void check_expert_block(const WeightMap& weights, const std::string& prefix,
                        const ModelConfig& config, int hidden) {
  const int experts = config.num_experts;
  if (experts < 1 || config.num_experts_per_tok < 1 || config.num_experts_per_tok > experts) {
    fail("config.json: num_experts_per_tok (" + std::to_string(config.num_experts_per_tok) +
         ") must be between 1 and the expert count (" + std::to_string(experts) + ")");
  }
  check_packed(weights, prefix + "gate", experts, hidden);
  for (const char* p : {"gate_proj", "up_proj", "down_proj"}) {
    const std::string stem = prefix + "switch_mlp." + p;
    for (const char* suffix : {".weight", ".scales"}) {
      const mx::array& a = present(weights, stem + suffix);
      if (a.ndim() != 3 || a.shape(0) != experts || a.shape(1) <= 0 || a.shape(2) <= 0) {
        fail("tensor " + stem + suffix + " has shape " + shape_text(a.shape()) +
             " where the configuration gives a stack of " + std::to_string(experts) +
             " packed experts");
      }
    }
  }
}

}  // namespace

void check_linear(const WeightMap& weights, const std::string& name, int out, int in) {
  const mx::array* lr_a = find(weights, name + ".lr_a");
  const mx::array* lr_b = find(weights, name + ".lr_b");
  if (lr_a != nullptr && lr_b != nullptr) {
    // x lr_b^T lr_a^T: lr_b [rank, in], lr_a [out, rank].
    if (lr_b->ndim() != 2 || lr_b->shape(1) != in) {
      fail("tensor " + name + ".lr_b has shape " + shape_text(lr_b->shape()) +
           " where the configuration gives [rank, " + std::to_string(in) + "]");
    }
    expect_shape(name + ".lr_a", *lr_a, {out, lr_b->shape(0)}, "output features by rank");
  } else if (find(weights, name + ".scales") != nullptr) {
    check_packed(weights, name, out, in);
  } else {
    expect_shape(name + ".weight", present(weights, name + ".weight"), {out, in},
                 "output by input features");
  }
  if (const mx::array* bias = find(weights, name + ".bias"); bias != nullptr) {
    expect_shape(name + ".bias", *bias, {out}, "output features");
  }
}

void check_dense_weights(const WeightMap& weights, const ModelConfig& config,
                         const WeightCheckRules& rules) {
  const int hidden = config.hidden_size;
  const int layers = config.num_hidden_layers;
  const int heads = config.num_attention_heads;
  const int kv_heads = config.num_key_value_heads;
  positive("hidden_size", hidden);
  positive("num_hidden_layers", layers);
  positive("vocab_size", config.vocab_size);
  positive("intermediate_size", config.intermediate_size);
  if (heads < 1 || kv_heads < 1 || heads % kv_heads != 0) {
    fail("config.json: num_attention_heads (" + std::to_string(heads) +
         ") must be a positive multiple of num_key_value_heads (" + std::to_string(kv_heads) + ")");
  }
  int d = config.head_dim;
  if (d <= 0 && !rules.head_dim_required) d = hidden / heads;
  positive("head_dim", d);

  const std::string embed = "model.embed_tokens";
  present(weights, embed + ".weight");
  if (find(weights, embed + ".scales") != nullptr) {
    check_packed(weights, embed, config.vocab_size, hidden);
  } else {
    expect_shape(embed + ".weight", weights.at(embed + ".weight"), {config.vocab_size, hidden},
                 "vocab_size by hidden_size");
  }

  for (int i = 0; i < layers; ++i) {
    const std::string p = layer_prefix(i);
    const std::string attn = p + "self_attn.";
    if (find(weights, p + "input_layernorm.weight") == nullptr) {
      fail("checkpoint lacks tensor " + p + "input_layernorm.weight (layer " + std::to_string(i) +
           " of num_hidden_layers " + std::to_string(layers) + ")");
    }
    check_norm(weights, p + "input_layernorm.weight", hidden, "hidden_size");
    check_norm(weights, p + "post_attention_layernorm.weight", hidden, "hidden_size");
    check_linear(weights, attn + "q_proj", heads * d, hidden);
    check_linear(weights, attn + "k_proj", kv_heads * d, hidden);
    check_linear(weights, attn + "v_proj", kv_heads * d, hidden);
    check_linear(weights, attn + "o_proj", hidden, heads * d);
    if (rules.head_norm) {
      check_norm(weights, attn + "q_norm.weight", d, "head_dim");
      check_norm(weights, attn + "k_norm.weight", d, "head_dim");
    }
    const std::string router = p + "block_sparse_moe.gate.weight";
    if (rules.dense_only && find(weights, router) != nullptr) {
      fail(std::string(rules.family) + ": mixture-of-experts layer " + std::to_string(i) + " (" +
           router + ") is not supported by this build");
    }
    if (rules.all_expert || (rules.expert_layers && find(weights, router) != nullptr)) {
      check_expert_block(weights, p + (rules.all_expert ? "mlp." : "block_sparse_moe."), config,
                         hidden);
      continue;
    }
    check_linear(weights, p + "mlp.gate_proj", config.intermediate_size, hidden);
    check_linear(weights, p + "mlp.up_proj", config.intermediate_size, hidden);
    check_linear(weights, p + "mlp.down_proj", hidden, config.intermediate_size);
  }

  check_norm(weights, "model.norm.weight", hidden, "hidden_size");
  // The forward's own choice: its own head when the checkpoint has one, else the embedding.
  const std::string head = find(weights, "lm_head.weight") != nullptr ? "lm_head" : embed;
  check_linear(weights, head, config.vocab_size, hidden);
}

}  // namespace quon::arch_detail
