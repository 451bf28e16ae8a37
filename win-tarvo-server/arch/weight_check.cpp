// Load-time checks of the classic dense families' weights against their configuration.
#include "win-tarvo-server/arch/weight_check.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "win-tarvo-server/arch/layers.h"

namespace quon::arch_detail {
namespace {

// Yields text such as "[2, 3]" for the error messages; a shape with no axes gives "[]".
std::string shape_text(const mx::Shape& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i != 0) s += ", ";
    s += std::to_string(shape[i]);
  }
  return s + "]";
}

// Every check ends here on a mismatch, so the first fault found stops the load. Being
// [[noreturn]], it lets callers such as present() dereference a pointer right after the null test.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

const mx::array& present(const WeightMap& weights, const std::string& name) {
  const mx::array* a = find(weights, name);
  if (a == nullptr) fail("checkpoint lacks tensor " + name);
  return *a;
}

// The comparison is exact, rank included: [512, 1] does not pass for [512]. `from` only tells the
// reader of the message which configuration value gave the expected shape.
void expect_shape(const std::string& name, const mx::array& a, const mx::Shape& want,
                  const char* from) {
  if (a.shape() == want) return;
  fail("tensor " + name + " has shape " + shape_text(a.shape()) + " where the configuration (" +
       from + ") gives " + shape_text(want));
}

// A width of 7 bits is refused although both its neighbours are accepted.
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
  // The packed row is counted in 32-bit words, and in 64-bit arithmetic so that a wide row cannot
  // overflow. With 512 input features, 64 words give 2048 bits, so 4 bits a feature, and 8 scales
  // a row give groups of 64.
  const int64_t bits_per_row = 32 * static_cast<int64_t>(w.shape(1));
  const int64_t groups = scales.shape(1);
  // The tests for positive `in` and `groups` come first because the remainders and quotients after
  // them divide by these values. Both remainders must be zero: 60 words for 512 features is 1920
  // bits, no whole number of bits each, and is refused. A row of zero words divides evenly but
  // gives a width of 0, which supported_bits rejects.
  const bool fits = in > 0 && groups > 0 && bits_per_row % in == 0 && in % groups == 0 &&
                    supported_bits(bits_per_row / in) && supported_group(in / groups);
  if (!fits) {
    fail("tensor " + wname + " " + shape_text(w.shape()) + " with scales " +
         shape_text(scales.shape()) + " packs no supported bit width and group size for the " +
         std::to_string(in) + " input features the configuration gives");
  }
  // Biases are optional, but when present there must be one for each scale.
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

// The three stacked expert projections under `prefix` ("...switch_mlp."): packed words and
// scales with one entry per expert. Unpacked stacks cannot go through the expert products.
void check_expert_stacks(const WeightMap& weights, const std::string& prefix, int experts) {
  // The weight is fetched before the scales are looked up, so a stack that is absent altogether is
  // reported as a lacking tensor and not as an unquantised one.
  for (const char* p : {"gate_proj", "up_proj", "down_proj"}) {
    const std::string stem = prefix + p;
    const mx::array& w = present(weights, stem + ".weight");
    if (find(weights, stem + ".scales") == nullptr) {
      fail("expert stack " + stem + ".weight " + shape_text(w.shape()) +
           " is not quantised (the checkpoint lacks " + stem +
           ".scales); expert layers are served from packed experts only");
    }
    for (const char* suffix : {".weight", ".scales"}) {
      const mx::array& a = present(weights, stem + suffix);
      // The rank is tested before the axes are read. The first axis must equal the expert count,
      // while the other two may have any positive size: with 8 experts, [8, 64, 16] passes and [4,
      // 64, 16] fails.
      if (a.ndim() != 3 || a.shape(0) != experts || a.shape(1) <= 0 || a.shape(2) <= 0) {
        fail("tensor " + stem + suffix + " has shape " + shape_text(a.shape()) +
             " where the configuration gives a stack of " + std::to_string(experts) +
             " packed experts");
      }
    }
  }
}

// Each token must be able to pick that many distinct experts: 2 of 8 passes, 9 of 8 fails. An
// expert count of 0 fails too, whatever `per_token` is.
void check_expert_counts(int experts, int per_token) {
  if (experts < 1 || per_token < 1 || per_token > experts) {
    fail("config.json: num_experts_per_tok (" + std::to_string(per_token) +
         ") must be between 1 and the expert count (" + std::to_string(experts) + ")");
  }
}

// The router and the three stacked expert projections of one expert layer under `prefix`.
void check_expert_block(const WeightMap& weights, const std::string& prefix,
                        const ModelConfig& config, int hidden) {
  // The counts are checked first because num_experts then serves as the expected row count. The
  // router goes straight to check_packed, so a router without scales fails here, unlike the one in
  // check_deepseek2_weights, which may take any form check_linear accepts.
  check_expert_counts(config.num_experts, config.num_experts_per_tok);
  check_packed(weights, prefix + "gate", config.num_experts, hidden);
  check_expert_stacks(weights, prefix + "switch_mlp.", config.num_experts);
}

void check_embedding(const WeightMap& weights, const ModelConfig& config) {
  const std::string embed = "model.embed_tokens";
  // Called only for its exception: it names a missing embedding before the unpacked branch below
  // reads the same entry with at().
  present(weights, embed + ".weight");
  if (find(weights, embed + ".scales") != nullptr) {
    check_packed(weights, embed, config.vocab_size, config.hidden_size);
  } else {
    expect_shape(embed + ".weight", weights.at(embed + ".weight"),
                 {config.vocab_size, config.hidden_size}, "vocab_size by hidden_size");
  }
}

// The final norm and the output head: the forward's own head when the checkpoint has one, else
// the embedding.
void check_output(const WeightMap& weights, const ModelConfig& config) {
  check_norm(weights, "model.norm.weight", config.hidden_size, "hidden_size");
  // The tensor's presence decides, not a configuration flag. When the embedding serves as the
  // head, its shape is tested a second time by the linear rules, which also look for a low-rank
  // pair and a bias.
  const std::string head =
      find(weights, "lm_head.weight") != nullptr ? "lm_head" : "model.embed_tokens";
  check_linear(weights, head, config.vocab_size, config.hidden_size);
}

void check_gated_mlp(const WeightMap& weights, const std::string& prefix, int width, int hidden) {
  check_linear(weights, prefix + "gate_proj", width, hidden);
  check_linear(weights, prefix + "up_proj", width, hidden);
  // The gate and up projections go from `hidden` to `width`; this one comes back, so its two sizes
  // are swapped.
  check_linear(weights, prefix + "down_proj", hidden, width);
}

void positive_finite(const char* key, float v) {
  // Written as a negated conjunction so that NaN fails: a plain `v <= 0` is false for NaN and
  // would let it through. Infinity is stopped by isfinite.
  if (!(std::isfinite(v) && v > 0)) {
    char buf[64];
    // %g keeps tiny values readable: -1e-8 prints as such, where std::to_string would show
    // -0.000000.
    std::snprintf(buf, sizeof buf, "%g", static_cast<double>(v));
    fail("config.json: " + std::string(key) + " (" + buf + ") must be a positive finite number");
  }
}

}  // namespace

void check_linear(const WeightMap& weights, const std::string& name, int out, int in) {
  const mx::array* lr_a = find(weights, name + ".lr_a");
  const mx::array* lr_b = find(weights, name + ".lr_b");
  // The forms are tried in a fixed order: a complete low-rank pair wins over scales, and scales
  // win over a dense matrix. Half a pair does not count, and the check moves on to the other
  // forms.
  if (lr_a != nullptr && lr_b != nullptr) {
    // x lr_b^T lr_a^T: lr_b [rank, in], lr_a [out, rank].
    if (lr_b->ndim() != 2 || lr_b->shape(1) != in) {
      fail("tensor " + name + ".lr_b has shape " + shape_text(lr_b->shape()) +
           " where the configuration gives [rank, " + std::to_string(in) + "]");
    }
    // The rank is not configured, so it is taken from lr_b, whose two axes were established just
    // above. For 512 outputs, 2048 inputs and an lr_b of [16, 2048], lr_a must be [512, 16].
    expect_shape(name + ".lr_a", *lr_a, {out, lr_b->shape(0)}, "output features by rank");
  } else if (find(weights, name + ".scales") != nullptr) {
    check_packed(weights, name, out, in);
  } else {
    expect_shape(name + ".weight", present(weights, name + ".weight"), {out, in},
                 "output by input features");
  }
  // The bias is optional and checked alike for all three forms, one value per output feature.
  if (const mx::array* bias = find(weights, name + ".bias"); bias != nullptr) {
    expect_shape(name + ".bias", *bias, {out}, "output features");
  }
}

// The weight checks call this before using any size, so their later divisions by the head count
// and products of widths start from positive numbers.
void check_config_values(const ModelConfig& config) {
  positive_finite("rope_theta", config.rope_theta);
  positive_finite("rms_norm_eps", config.rms_norm_eps);
  positive("hidden_size", config.hidden_size);
  positive("num_hidden_layers", config.num_hidden_layers);
  positive("num_attention_heads", config.num_attention_heads);
  positive("vocab_size", config.vocab_size);
}

void check_layer_count(const WeightMap& weights, int layers) {
  static const std::string kLayers = "model.layers.";
  for (const auto& [name, array] : weights) {
    if (name.compare(0, kLayers.size(), kLayers) != 0) continue;
    const char* digits = name.c_str() + kLayers.size();
    char* end = nullptr;
    // The layer number is parsed from the name: with `layers` at 12, "model.layers.11.x" passes
    // and "model.layers.12.x" fails. Names with no digits there, or with something other than a
    // dot after them, are not numbered layers and are skipped. A number too large for long
    // saturates and so still fails.
    const long i = std::strtol(digits, &end, 10);
    if (end == digits || *end != '.' || i < layers) continue;
    fail("checkpoint holds tensor " + name + " of layer " + std::to_string(i) +
         ", beyond the num_hidden_layers (" + std::to_string(layers) + ") of config.json");
  }
}

void check_layer_norms(const WeightMap& weights, int layer, const ModelConfig& config) {
  const std::string p = layer_prefix(layer);
  // Tested ahead of check_norm to give a fuller message: a configuration that asks for more layers
  // than the checkpoint holds fails here, at the first absent layer, with both numbers named.
  // check_layer_count covers the opposite case.
  if (find(weights, p + "input_layernorm.weight") == nullptr) {
    fail("checkpoint lacks tensor " + p + "input_layernorm.weight (layer " + std::to_string(layer) +
         " of num_hidden_layers " + std::to_string(config.num_hidden_layers) + ")");
  }
  check_norm(weights, p + "input_layernorm.weight", config.hidden_size, "hidden_size");
  check_norm(weights, p + "post_attention_layernorm.weight", config.hidden_size, "hidden_size");
}

void check_deepseek2_weights(const WeightMap& weights, const ModelConfig& config) {
  check_config_values(config);
  // Must come before the dereference below, since the latent attention settings are optional.
  if (!config.mla) {
    fail(
        "config.json: kv_lora_rank, qk_nope_head_dim, qk_rope_head_dim and v_head_dim must be "
        "positive (the latent attention has no widths)");
  }
  const MlaConfig& mla = *config.mla;
  const int hidden = config.hidden_size;
  const int heads = config.num_attention_heads;
  const int layers = config.num_hidden_layers;
  const int nope = mla.qk_nope_head_dim, rope = mla.qk_rope_head_dim, v = mla.v_head_dim;
  const int rank = mla.kv_lora_rank;
  // Each width is required only if some layer uses it. With first_k_dense_replace at 0 no layer is
  // dense and intermediate_size may be unset; at `layers` or above, no layer has experts and
  // moe_intermediate_size may be.
  if (config.first_k_dense_replace > 0) positive("intermediate_size", config.intermediate_size);
  if (config.first_k_dense_replace < layers) {
    positive("moe_intermediate_size", config.moe_intermediate_size);
  }
  check_embedding(weights, config);
  check_layer_count(weights, layers);
  for (int i = 0; i < layers; ++i) {
    const std::string p = layer_prefix(i);
    const std::string attn = p + "self_attn.";
    check_layer_norms(weights, i, config);
    // A query rank below 1 means a single full projection. Otherwise the query goes down to the
    // rank, through a norm of that width, and up again, so q_b_proj takes the rank as its input
    // features.
    if (mla.q_lora_rank < 1) {
      check_linear(weights, attn + "q_proj", heads * (nope + rope), hidden);
    } else {
      check_linear(weights, attn + "q_a_proj", mla.q_lora_rank, hidden);
      check_norm(weights, attn + "q_a_layernorm.weight", mla.q_lora_rank, "q_lora_rank");
      check_linear(weights, attn + "q_b_proj", heads * (nope + rope), mla.q_lora_rank);
    }
    // The output holds the compressed latent and the rotary key part side by side, but the norm
    // and kv_b_proj see only the latent. With rank 512 and rope 64 this projection has 576 rows
    // and the norm 512 entries. kv_b_proj then yields a non-rotary key part and a value per head:
    // 16 heads of 128 + 128 make 4096 rows.
    check_linear(weights, attn + "kv_a_proj_with_mqa", rank + rope, hidden);
    check_norm(weights, attn + "kv_a_layernorm.weight", rank, "kv_lora_rank");
    check_linear(weights, attn + "kv_b_proj", heads * (nope + v), rank);
    check_linear(weights, attn + "o_proj", hidden, heads * v);
    const std::string mlp = p + "mlp.";
    if (i < config.first_k_dense_replace) {
      check_gated_mlp(weights, mlp, config.intermediate_size, hidden);
      continue;
    }
    // The family's configuration names its expert count "n_routed_experts", which the forward
    // does not read: the router's rows are the experts.
    const mx::array& router = present(weights, mlp + "gate.weight");
    // Packing shortens a matrix's columns, not its rows, so the count holds for a packed router
    // too. A router that is not two-dimensional gives 0, which check_expert_counts turns into an
    // error.
    const int experts = router.ndim() == 2 ? static_cast<int>(router.shape(0)) : 0;
    check_expert_counts(experts, config.num_experts_per_tok);
    check_linear(weights, mlp + "gate", experts, hidden);
    check_expert_stacks(weights, mlp + "switch_mlp.", experts);
    const std::string shared = mlp + "shared_experts.";
    if (const mx::array* g = find(weights, shared + "gate_proj.weight"); g != nullptr) {
      // The shared experts' width is theirs alone: the one the gate projection's rows give.
      const mx::array* lr = find(weights, shared + "gate_proj.lr_a");
      // In the low-rank form the output features are the rows of lr_a, so that tensor is
      // preferred. The width found here then binds the up and down projections, which must agree
      // with the gate.
      const int width = static_cast<int>(lr != nullptr ? lr->shape(0) : g->shape(0));
      check_gated_mlp(weights, shared, width, hidden);
    }
  }
  check_output(weights, config);
}

void check_dense_weights(const WeightMap& weights, const ModelConfig& config,
                         const WeightCheckRules& rules) {
  const int hidden = config.hidden_size;
  const int layers = config.num_hidden_layers;
  const int heads = config.num_attention_heads;
  const int kv_heads = config.num_key_value_heads;
  check_config_values(config);
  positive("intermediate_size", config.intermediate_size);
  // The test of kv_heads precedes the remainder, which would otherwise divide by zero. 8 heads
  // with 2 key-value heads pass; 8 with 3 do not.
  if (heads < 1 || kv_heads < 1 || heads % kv_heads != 0) {
    fail("config.json: num_attention_heads (" + std::to_string(heads) +
         ") must be a positive multiple of num_key_value_heads (" + std::to_string(kv_heads) + ")");
  }
  int d = config.head_dim;
  // For example, hidden_size 512 over 8 heads gives 64. A hidden_size smaller than the head count
  // gives 0, which the next check refuses, as it does an unset head_dim when the rules require
  // one.
  if (d <= 0 && !rules.head_dim_required) d = hidden / heads;
  positive("head_dim", d);

  check_embedding(weights, config);
  check_layer_count(weights, layers);

  for (int i = 0; i < layers; ++i) {
    const std::string p = layer_prefix(i);
    const std::string attn = p + "self_attn.";
    check_layer_norms(weights, i, config);
    check_linear(weights, attn + "q_proj", heads * d, hidden);
    // Keys and values have rows for the key-value heads only: with 8 heads, 2 key-value heads and
    // a width of 64, the query has 512 rows and these have 128.
    check_linear(weights, attn + "k_proj", kv_heads * d, hidden);
    check_linear(weights, attn + "v_proj", kv_heads * d, hidden);
    check_linear(weights, attn + "o_proj", hidden, heads * d);
    if (rules.head_norm) {
      // One head wide, not heads * d, because the same norm is applied to each head.
      check_norm(weights, attn + "q_norm.weight", d, "head_dim");
      check_norm(weights, attn + "k_norm.weight", d, "head_dim");
    }
    const std::string router = p + "block_sparse_moe.gate.weight";
    // Comes before the expert branch, so dense_only wins over the other two expert rules.
    if (rules.dense_only && find(weights, router) != nullptr) {
      fail(std::string(rules.family) + ": mixture-of-experts layer " + std::to_string(i) + " (" +
           router + ") is not supported by this build");
    }
    // With all_expert the router is not looked up first, so a layer lacking it fails inside
    // check_expert_block. With expert_layers each layer is judged by its own router, and one
    // without it is checked as a gated MLP, so both kinds may be mixed.
    if (rules.all_expert || (rules.expert_layers && find(weights, router) != nullptr)) {
      check_expert_block(weights, p + (rules.all_expert ? "mlp." : "block_sparse_moe."), config,
                         hidden);
      continue;
    }
    check_gated_mlp(weights, p + "mlp.", config.intermediate_size, hidden);
  }
  check_output(weights, config);
}

}  // namespace quon::arch_detail
