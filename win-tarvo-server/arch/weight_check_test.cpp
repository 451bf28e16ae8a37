// The load-time weight check of the classic dense families over small weight maps of zeros: a
// complete map passes, and each broken one fails naming the tensor or configuration value.
#include "win-tarvo-server/arch/weight_check.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

#include "win-tarvo-server/generate/arch_registry.h"

namespace quon {
namespace {

// The sizes are tied together: 4 heads of 16 give 64, the hidden size, so the query and output
// projections are square, while 2 key/value heads give 32. The numbers in the expected messages
// below follow from these, so changing one means recomputing those texts.
constexpr int kHidden = 64, kHeads = 4, kKv = 2, kHeadDim = 16, kInter = 128, kVocab = 24;

// Describes the same model as complete(), so an unchanged pair of map and configuration agrees.
// Fields not set here keep ModelConfig's defaults.
ModelConfig config(const std::string& arch) {
  ModelConfig c;
  c.arch = arch;
  c.hidden_size = kHidden;
  c.num_hidden_layers = 2;
  c.num_attention_heads = kHeads;
  c.num_key_value_heads = kKv;
  c.head_dim = kHeadDim;
  c.intermediate_size = kInter;
  c.vocab_size = kVocab;
  return c;
}

mx::array blank(const mx::Shape& shape, mx::Dtype dtype = mx::float32) {
  return mx::zeros(shape, dtype);
}

// Shapes are output by input features. Assigning instead of emplacing lets a case replace a weight
// that complete() already stored, as the output head case does with 25 rows for 24.
void dense(WeightMap& w, const std::string& stem, int out, int in) {
  w.insert_or_assign(stem + ".weight", blank({out, in}));
}

// Every tensor the forward reads, untied, as the checkpoint generator lays them out.
WeightMap complete(bool head_norm) {
  // Leaves a map that a case then breaks in one place. The layer count in the loop must stay equal
  // to num_hidden_layers in config(), or the unbroken cases would fail.
  WeightMap w;
  dense(w, "model.embed_tokens", kVocab, kHidden);
  for (int i = 0; i < 2; ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".";
    w.emplace(p + "input_layernorm.weight", blank({kHidden}));
    w.emplace(p + "post_attention_layernorm.weight", blank({kHidden}));
    dense(w, p + "self_attn.q_proj", kHeads * kHeadDim, kHidden);
    // Keys and values have fewer heads than queries: 2 * 16 = 32 rows against 4 * 16 = 64.
    dense(w, p + "self_attn.k_proj", kKv * kHeadDim, kHidden);
    dense(w, p + "self_attn.v_proj", kKv * kHeadDim, kHidden);
    dense(w, p + "self_attn.o_proj", kHidden, kHeads * kHeadDim);
    // The norms span one head's width, 16, not the hidden size. Only the Qwen 3 cases ask for
    // them.
    if (head_norm) {
      w.emplace(p + "self_attn.q_norm.weight", blank({kHeadDim}));
      w.emplace(p + "self_attn.k_norm.weight", blank({kHeadDim}));
    }
    dense(w, p + "mlp.gate_proj", kInter, kHidden);
    dense(w, p + "mlp.up_proj", kInter, kHidden);
    dense(w, p + "mlp.down_proj", kHidden, kInter);
  }
  w.emplace("model.norm.weight", blank({kHidden}));
  dense(w, "lm_head", kVocab, kHidden);
  return w;
}

// Packed 4-bit words in groups of 32 for `out` rows of `in` features.
void packed(WeightMap& w, const std::string& stem, int out, int in, int scale_cols = -1) {
  // The dense weight has to go first, because emplace leaves an existing key untouched and the
  // packed words would be dropped.
  w.erase(stem + ".weight");
  // 64 input features at 4 bits fill 256 bits, so each row holds 8 words of 32 bits.
  w.emplace(stem + ".weight", blank(mx::Shape{out, in * 4 / 32}, mx::uint32));
  // A negative scale_cols means one scale per group of 32 inputs, 2 for 64 inputs. A case passes 3
  // to get a count that doesn't divide the row into a supported group size.
  const int groups = scale_cols < 0 ? in / 32 : scale_cols;
  w.emplace(stem + ".scales", blank({out, groups}));
  w.emplace(stem + ".biases", blank({out, groups}));
}

// Turns a throwing call into a comparable string: the exception's text, or an empty string when
// nothing was thrown. An exception not derived from std::exception passes through and fails the
// test on its own.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Sits in the second layer, so an error naming it also shows that the check went past layer 0.
const char* kQ = "model.layers.1.self_attn.q_proj";

TEST(WeightCheck, BrokenMapsAndConfigurationsNameWhatIsWrong) {
  struct Case {
    const char* what;
    const char* arch;
    // Edits the case's own map and configuration before the check; left empty for the cases that
    // expect the complete map to pass.
    std::function<void(WeightMap&, ModelConfig&)> breakage;
    std::string error;  // empty: the check passes
  } cases[] = {
      {"complete Qwen 3 map", "Qwen3ForCausalLM", {}, ""},
      {"complete Llama map", "LlamaForCausalLM", {}, ""},
      {"tied head reads the embedding", "Qwen3ForCausalLM",
       [](WeightMap& w, ModelConfig&) { w.erase("lm_head.weight"); }, ""},
      {"packed projections of a fitting width", "Qwen3ForCausalLM",
       [](WeightMap& w, ModelConfig&) {
         // Gives words of [64, 8] with scales of [64, 2], which fit 4 bits in groups of 32. The
         // embedding is packed too, while the output head stays dense, so both forms pass in one
         // map.
         packed(w, kQ, kHeads * kHeadDim, kHidden);
         packed(w, "model.embed_tokens", kVocab, kHidden);
       },
       ""},
      {"low-rank pair", "LlamaForCausalLM",
       [](WeightMap& w, ModelConfig&) {
         // The pair stands in for the dense weight: [64, 8] times [8, 64] gives the [64, 64] of
         // the projection, with 8 as the rank.
         w.erase(std::string(kQ) + ".weight");
         w.emplace(std::string(kQ) + ".lr_a", blank({kHeads * kHeadDim, 8}));
         w.emplace(std::string(kQ) + ".lr_b", blank({8, kHidden}));
       },
       ""},
      {"a tensor of a deleted shard", "Qwen3ForCausalLM",
       [](WeightMap& w, ModelConfig&) { w.erase("model.layers.1.mlp.down_proj.weight"); },
       "checkpoint lacks tensor model.layers.1.mlp.down_proj.weight"},
      {"more layers than the checkpoint has", "LlamaForCausalLM",
       [](WeightMap&, ModelConfig& c) { c.num_hidden_layers = 5; },
       "checkpoint lacks tensor model.layers.2.input_layernorm.weight (layer 2 of "
       "num_hidden_layers 5)"},
      {"wrong hidden size", "Qwen3ForCausalLM",
       [](WeightMap&, ModelConfig& c) { c.hidden_size = 72; },
       "tensor model.embed_tokens.weight has shape [24, 64] where the configuration (vocab_size "
       "by hidden_size) gives [24, 72]"},
      {"wrong head count", "Qwen3ForCausalLM",
       [](WeightMap&, ModelConfig& c) { c.num_attention_heads = 8; },
       "tensor model.layers.0.self_attn.q_proj.weight has shape [64, 64] where the configuration "
       "(output by input features) gives [128, 64]"},
      {"Llama head width follows the head count", "LlamaForCausalLM",
       [](WeightMap&, ModelConfig& c) {
         // With head_dim 0 the width comes from the hidden size, 64 / 8 = 8. The query projection
         // still fits at 8 * 8 = 64, so the first mismatch is the key projection, which should
         // have 2 * 8 = 16 rows but has 32.
         c.num_attention_heads = 8;
         c.head_dim = 0;
       },
       "tensor model.layers.0.self_attn.k_proj.weight has shape [32, 64] where the configuration "
       "(output by input features) gives [16, 64]"},
      {"heads not a multiple of the key/value heads", "LlamaForCausalLM",
       [](WeightMap&, ModelConfig& c) { c.num_key_value_heads = 3; },
       "config.json: num_attention_heads (4) must be a positive multiple of num_key_value_heads "
       "(3)"},
      {"an empty configuration", "Qwen3ForCausalLM",
       [](WeightMap&, ModelConfig& c) { c = ModelConfig{}; },
       "config.json: hidden_size (0) must be positive"},
      {"no vocabulary size", "LlamaForCausalLM",
       [](WeightMap&, ModelConfig& c) { c.vocab_size = 0; },
       "config.json: vocab_size (0) must be positive"},
      {"Qwen 3 without a head norm", "Qwen3ForCausalLM",
       [](WeightMap& w, ModelConfig&) { w.erase("model.layers.0.self_attn.k_norm.weight"); },
       "checkpoint lacks tensor model.layers.0.self_attn.k_norm.weight"},
      {"a norm of the wrong width", "LlamaForCausalLM",
       [](WeightMap& w, ModelConfig&) { w.insert_or_assign("model.norm.weight", blank({32})); },
       "tensor model.norm.weight has shape [32] where the configuration (hidden_size) gives [64]"},
      {"a bias of the wrong width", "LlamaForCausalLM",
       [](WeightMap& w, ModelConfig&) { w.emplace(std::string(kQ) + ".bias", blank({63})); },
       "tensor model.layers.1.self_attn.q_proj.bias has shape [63] where the configuration "
       "(output features) gives [64]"},
      {"scales that fit no group size", "Qwen3ForCausalLM",
       [](WeightMap& w, ModelConfig&) { packed(w, kQ, kHeads * kHeadDim, kHidden, 3); },
       "tensor model.layers.1.self_attn.q_proj.weight [64, 8] with scales [64, 3] packs no "
       "supported bit width and group size for the 64 input features the configuration gives"},
      {"packed words without their scales", "Qwen3ForCausalLM",
       [](WeightMap& w, ModelConfig&) {
         // Once the scales are erased, the words are judged as a dense weight, so their 8 columns
         // are compared with the 64 input features.
         packed(w, kQ, kHeads * kHeadDim, kHidden);
         w.erase(std::string(kQ) + ".scales");
       },
       "tensor model.layers.1.self_attn.q_proj.weight has shape [64, 8] where the configuration "
       "(output by input features) gives [64, 64]"},
      {"a low-rank factor of the wrong width", "LlamaForCausalLM",
       [](WeightMap& w, ModelConfig&) {
         // The first factor fits, so the error has to name the second, whose 65 columns miss the
         // 64 input features. The dense weight stays in the map and doesn't hide the bad pair.
         w.emplace(std::string(kQ) + ".lr_a", blank({kHeads * kHeadDim, 8}));
         w.emplace(std::string(kQ) + ".lr_b", blank({8, kHidden + 1}));
       },
       "tensor model.layers.1.self_attn.q_proj.lr_b has shape [8, 65] where the configuration "
       "gives [rank, 64]"},
      {"an output head of another vocabulary", "Qwen3ForCausalLM",
       [](WeightMap& w, ModelConfig&) { dense(w, "lm_head", kVocab + 1, kHidden); },
       "tensor lm_head.weight has shape [25, 64] where the configuration (output by input "
       "features) gives [24, 64]"},
      {"an expert layer whose router is not packed", "MixtralForCausalLM",
       [](WeightMap& w, ModelConfig& c) {
         // The router has the right shape, one row per expert, but is stored dense, so the missing
         // scales are what gets reported.
         c.num_experts = 8;
         c.num_experts_per_tok = 2;
         w.emplace("model.layers.0.block_sparse_moe.gate.weight", blank({8, kHidden}));
       },
       "checkpoint lacks tensor model.layers.0.block_sparse_moe.gate.scales"},
      {"an expert layer routing more experts than it has", "MixtralForCausalLM",
       [](WeightMap& w, ModelConfig& c) {
         // This router lacks its scales as well, yet the expected error is about the
         // configuration: the range of experts per token is tested before the router's packing.
         c.num_experts = 2;
         c.num_experts_per_tok = 3;
         w.emplace("model.layers.0.block_sparse_moe.gate.weight", blank({2, kHidden}));
       },
       "config.json: num_experts_per_tok (3) must be between 1 and the expert count (2)"},
      {"a rotary base of -1", "Qwen3ForCausalLM",
       [](WeightMap&, ModelConfig& c) { c.rope_theta = -1.0f; },
       "config.json: rope_theta (-1) must be a positive finite number"},
      {"an infinite rotary base", "LlamaForCausalLM",
       [](WeightMap&, ModelConfig& c) { c.rope_theta = std::numeric_limits<float>::infinity(); },
       "config.json: rope_theta (inf) must be a positive finite number"},
      {"a norm epsilon of 0", "LlamaForCausalLM",
       [](WeightMap&, ModelConfig& c) { c.rms_norm_eps = 0.0f; },
       "config.json: rms_norm_eps (0) must be a positive finite number"},
      {"a norm epsilon that is no number", "Qwen3ForCausalLM",
       [](WeightMap&, ModelConfig& c) { c.rms_norm_eps = std::nanf(""); },
       "config.json: rms_norm_eps (nan) must be a positive finite number"},
      {"no attention heads", "LlamaForCausalLM",
       [](WeightMap&, ModelConfig& c) { c.num_attention_heads = 0; },
       "config.json: num_attention_heads (0) must be positive"},
      {"a layer past num_hidden_layers", "Qwen3ForCausalLM",
       [](WeightMap& w, ModelConfig&) {
         // The shape is right for an up projection; only the index is wrong, since two layers are
         // numbered 0 and 1. This is the reverse of the case with too few layers in the
         // checkpoint.
         w.emplace("model.layers.2.mlp.up_proj.weight", blank({kInter, kHidden}));
       },
       "checkpoint holds tensor model.layers.2.mlp.up_proj.weight of layer 2, beyond the "
       "num_hidden_layers (2) of config.json"},
      {"expert stacks stored unpacked", "MixtralForCausalLM",
       [](WeightMap& w, ModelConfig& c) {
         c.num_experts = 8;
         c.num_experts_per_tok = 2;
         // Packing the router gets the check past it and on to the expert stacks.
         packed(w, "model.layers.0.block_sparse_moe.gate", 8, kHidden);
         // All three stacks lack scales, and the expected error names gate_proj, the first one
         // checked.
         for (const char* p : {"gate_proj", "up_proj", "down_proj"}) {
           w.emplace(std::string("model.layers.0.block_sparse_moe.switch_mlp.") + p + ".weight",
                     blank({8, kInter, kHidden}));
         }
       },
       "expert stack model.layers.0.block_sparse_moe.switch_mlp.gate_proj.weight [8, 128, 64] "
       "is not quantised (the checkpoint lacks "
       "model.layers.0.block_sparse_moe.switch_mlp.gate_proj.scales); expert layers are served "
       "from packed experts only"},
  };
  for (const Case& c : cases) {
    // Adds the case's description to a failure, since every case shares the one expectation below.
    SCOPED_TRACE(c.what);
    const bool qwen = std::string(c.arch) == "Qwen3ForCausalLM";
    // Each case starts from a new map and configuration, so no breakage carries over to the next.
    WeightMap w = complete(qwen);
    ModelConfig cfg = config(c.arch);
    // Calling an empty std::function throws std::bad_function_call, so the unbroken cases must
    // skip this step.
    if (c.breakage) c.breakage(w, cfg);
    // Through the registry, as the model load runs it.
    EXPECT_EQ(error_of([&] { arch_check_weights(c.arch, w, cfg); }), c.error);
  }
}

TEST(WeightCheck, AnArchitectureWithoutACheckPasses) {
  // The same empty configuration fails for Qwen 3 on its hidden size, so an empty result here
  // shows that an unknown architecture name is let through without being checked.
  EXPECT_EQ(error_of([] { arch_check_weights("NoCheckForCausalLM", {}, ModelConfig{}); }), "");
}

}  // namespace
}  // namespace quon
