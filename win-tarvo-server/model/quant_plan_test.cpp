// Tests of quantisation plan authoring: roles, tiers, the estimate, the two planners, the
// selector and the TOML text.
#include "win-tarvo-server/model/quant_plan.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quon {
namespace {

// Pins down the rules of plan authoring from the bottom up: name to role, role and layer to tier,
// widths to estimate, and then the planners and the text built on them. The role cases are chosen
// where several patterns match one name, so a reordered test in classify_role shows up here. The
// selector test changes the process environment and clears its variable at the end.
TEST(QuantPlan, Roles) {
  struct Case {
    const char* name;
    TensorRole role;
  } cases[] = {
      {"model.layers.0.input_layernorm.bias", TensorRole::bias},
      {"model.norm.weight", TensorRole::norm},
      {"model.layers.2.self_attn.q_norm.weight", TensorRole::norm},
      {"model.embed_tokens.weight", TensorRole::embedding},
      {"lm_head.weight", TensorRole::lm_head},
      {"model.visual.blocks.0.attn.qkv.weight", TensorRole::vision},
      {"vision_tower.x", TensorRole::vision},
      {"model.layers.3.mlp.experts.7.down_proj.weight", TensorRole::routed_expert},
      {"model.layers.3.mlp.switch_mlp.up_proj.weight", TensorRole::routed_expert},
      {"model.layers.3.mlp.gate.weight", TensorRole::router_gate},
      {"model.layers.3.mlp.gate", TensorRole::router_gate},
      {"model.layers.3.mlp.gate_proj.weight", TensorRole::dense_mlp},
      {"model.layers.3.self_attn.o_proj.weight", TensorRole::attention},
      {"something", TensorRole::other},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_role(c.name), c.role) << c.name;
  // Both enums have a fixed int32_t base, so these casts are well defined though no enumerator has
  // the value.
  EXPECT_STREQ(role_name(static_cast<TensorRole>(42)), "other");
  EXPECT_STREQ(tier_name(static_cast<SensitivityTier>(7)), "standard");
}

TEST(QuantPlan, LayersAndTiers) {
  EXPECT_EQ(layer_of("model.layers.12.mlp.up_proj.weight"), 12);
  // Without digits after "layers." the result is 0, not -1.
  EXPECT_EQ(layer_of("model.layers.x"), 0);
  // The first "layers." in the name decides.
  EXPECT_EQ(layer_of("a.layers.3.b.layers.5"), 3);
  EXPECT_EQ(layer_of("lm_head.weight"), -1);
  // Runs name to role to tier as the planners do; the shape does not matter for the tier.
  auto tier = [](const char* name, int32_t layers) {
    QTensorInfo t{name, 1, 1};
    return sensitivity_tier(t, classify_role(name), layers);
  };
  EXPECT_EQ(tier("model.layers.5.mlp.gate.weight", 10), SensitivityTier::critical);
  EXPECT_EQ(tier("model.layers.5.mlp.up_proj.weight", 10), SensitivityTier::standard);
  EXPECT_EQ(tier("model.layers.9.mlp.up_proj.weight", 10), SensitivityTier::sensitive);
  // A layer count of 0 switches off the last-layer rule, while the first-layer rule below still
  // holds.
  EXPECT_EQ(tier("model.layers.9.mlp.up_proj.weight", 0), SensitivityTier::standard);
  EXPECT_EQ(tier("model.layers.0.mlp.up_proj.weight", 0), SensitivityTier::sensitive);
  // The missing number reads as layer 0, hence sensitive.
  EXPECT_EQ(tier("model.layers.x.mlp.up_proj.weight", 10), SensitivityTier::sensitive);
  EXPECT_EQ(tier("model.layers.4.mlp.down_proj.weight", 10), SensitivityTier::sensitive);
  EXPECT_EQ(tier("model.embed_tokens.weight", 10), SensitivityTier::sensitive);
}

TEST(QuantPlan, Estimate) {
  EXPECT_EQ(estimate_effective_bpw({}, {}), 0.0);
  EXPECT_EQ(estimate_effective_bpw({{"a", 0, 0}}, {4}), 0.0);
  EXPECT_DOUBLE_EQ(estimate_effective_bpw({{"a", 2, 8}}, {16}), 16.0);
  // 15 is the highest width that still pays 32 bits per row: (240 + 64) / 16 = 19, more than the
  // flat 16 above.
  EXPECT_DOUBLE_EQ(estimate_effective_bpw({{"a", 2, 8}}, {15}), (16 * 15 + 64) / 16.0);
  // The second tensor has no weights, but its 3 rows still add 96 bits: (64 + 64 + 96) / 16 = 14.
  EXPECT_DOUBLE_EQ(estimate_effective_bpw({{"a", 2, 8}, {"b", 3, 0}}, {4, 4}),
                   (16 * 4 + 64 + 96) / 16.0);
}

// With 3 layers, layer 1 is neither first nor last, so its three tensors are standard, one of them
// a routed expert. The layer 0 tensor and the embedding are sensitive and the norm is critical,
// which covers every tier.
std::vector<QTensorInfo> model() {
  return {
      {"model.layers.1.mlp.up_proj.weight", 1024, 1024},
      {"model.layers.1.self_attn.q_proj.weight", 1024, 1024},
      {"model.layers.1.mlp.experts.0.up_proj.weight", 1024, 1024},
      {"model.layers.0.mlp.up_proj.weight", 1024, 512},
      {"model.norm.weight", 1, 1024},
      {"model.embed_tokens.weight", 4096, 1024},
  };
}

TEST(QuantPlan, MixedPlan) {
  // A target of 100 is met before anything is lowered, so the starting widths show.
  const QuantPlan easy = author_mixed_plan(model(), 3, 100.0);
  EXPECT_TRUE(easy.fits);
  for (const auto& r : easy.rules) {
    EXPECT_EQ(r.bits, r.tier == "critical" ? 16 : r.tier == "sensitive" ? 8 : 4) << r.tensor;
  }
  // Even 2 bits for everything would miss 0.5, so both passes run to the end and each tensor shows
  // its lowest permitted width.
  const QuantPlan hard = author_mixed_plan(model(), 3, 0.5);
  EXPECT_FALSE(hard.fits);
  for (const auto& r : hard.rules) {
    int want = 4;
    if (r.tier == "critical") want = 16;
    if (r.tier == "standard" && r.role != "routed_expert") want = 2;
    EXPECT_EQ(r.bits, want) << r.tensor;
    EXPECT_EQ(r.codec, want == 16 ? "f16" : want == 2 ? "int2" : "int4");
  }
  // Sorted by name, whatever the input order.
  for (size_t i = 1; i < hard.rules.size(); ++i) {
    EXPECT_LT(hard.rules[i - 1].tensor, hard.rules[i].tensor);
  }
  // Demotion goes largest first, equal sizes by name: only the first standard tensor drops
  // when that alone reaches the target.
  const std::vector<QTensorInfo> pair = {{"b.layers.1.mlp.x", 10, 10},
                                         {"a.layers.1.mlp.x", 10, 10}};
  // Both start at 4 bits, (720 + 720) / 200 = 7.2 bits per weight. Lowering one gives (720 + 520)
  // / 200 = 6.2, which is exactly the target, so the loop stops there. The sums are whole numbers,
  // so the comparison is exact.
  const QuantPlan one = author_mixed_plan(pair, 3, estimate_effective_bpw(pair, {4, 2}));
  EXPECT_EQ(one.rules[0].tensor, "a.layers.1.mlp.x");
  EXPECT_EQ(one.rules[0].bits, 2);
  EXPECT_EQ(one.rules[1].bits, 4);
}

TEST(QuantPlan, UniformPlanAndSelection) {
  const QuantPlan u = author_uniform_plan(model(), 3, 4);
  EXPECT_TRUE(u.fits);
  // Exact equality holds because the target is copied from the estimate.
  EXPECT_EQ(u.target_bpw, u.effective_bpw);
  const QuantPlan e = author_uniform_plan({}, 3, 4);
  EXPECT_EQ(e.target_bpw, 0.0);
  EXPECT_EQ(e.effective_bpw, 0.0);

  // A standard tensor in a middle layer takes the uniform width directly, so its rule shows which
  // width was selected.
  const std::vector<QTensorInfo> one = {{"model.layers.1.mlp.up_proj.weight", 8, 8}};
  unsetenv("QETA_QUANT_AUTHOR_MIXED");
  struct Case {
    double target;
    // Each threshold is probed just below and exactly on it.
    int bits;
  } cases[] = {{2.99, 2}, {3.0, 4}, {5.99, 4}, {6.0, 8}};
  for (const auto& c : cases) {
    EXPECT_EQ(author_plan_select(one, 3, c.target).rules[0].bits, c.bits) << c.target;
  }
  for (const char* off : {"", "0"}) {
    setenv("QETA_QUANT_AUTHOR_MIXED", off, 1);
    EXPECT_FALSE(quant_author_mixed_enabled());
    EXPECT_EQ(author_plan_select(one, 3, 2.0).rules[0].bits, 2);
  }
  // The target of 100 tells the planners apart: the uniform one would choose 8 bits.
  for (const char* on : {"1", "00", "false"}) {
    setenv("QETA_QUANT_AUTHOR_MIXED", on, 1);
    EXPECT_TRUE(quant_author_mixed_enabled());
    EXPECT_EQ(author_plan_select(one, 3, 100.0).rules[0].bits, 4);  // mixed: standard starts at 4
  }
  unsetenv("QETA_QUANT_AUTHOR_MIXED");
}

TEST(QuantPlan, TomlText) {
  QuantPlan empty;
  // 4 and 4.25 are exact in binary, so the four printed decimals involve no rounding.
  empty.target_bpw = 4;
  empty.effective_bpw = 4.25;
  empty.fits = false;
  EXPECT_EQ(plan_to_toml(empty),
            "# mlx-tarvo quant plan \u2014 authored by quant-author (PLAN12 12.12)\n"
            "target_bpw = 4.0000\neffective_bpw = 4.2500\nfits = false\n");
  // A layer count of 0 and a name without "layers." leave z.mlp.x standard, so it takes the 8
  // bits. The norm comes second in the input but first in the text, because rules are sorted.
  const QuantPlan p = author_uniform_plan({{"z.mlp.x", 1, 1}, {"model.norm.weight", 1, 1}}, 0, 8);
  const std::string text = plan_to_toml(p);
  EXPECT_NE(text.find("fits = true\n\n[[rule]]\ntensor = \"model.norm.weight\"\nbits = 16\n"
                      "codec = \"f16\"\nrole = \"norm\"\ntier = \"critical\"\n\n[[rule]]\n"
                      "tensor = \"z.mlp.x\"\nbits = 8\ncodec = \"int8\"\nrole = \"dense_mlp\"\n"
                      "tier = \"standard\"\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.back(), '\n');
  // A name from a damaged checkpoint cannot close its string and add tables of its own.
  const QuantPlan evil = author_uniform_plan({{"x\"\n[[rule]]\\", 1, 1}}, 0, 8);
  EXPECT_NE(plan_to_toml(evil).find("tensor = \"x\\\"\\u000A[[rule]]\\\\\"\n"), std::string::npos)
      << plan_to_toml(evil);
}

}  // namespace
}  // namespace quon
