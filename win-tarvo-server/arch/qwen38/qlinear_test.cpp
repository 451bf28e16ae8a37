// The rules of the Qwen 3.8 products and heads, one table each: the shape rule for bits and
// group size, the per-tensor specs by base name, the product chosen per mode and width, the
// rotated lanes, the MLP's first projection, the head names, and the kernel choice of the
// gated-delta step (with its blocked source, and its differentiable form while training).
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "win-tarvo-server/arch/qwen35/full_attn.h"
#include "win-tarvo-server/arch/qwen38/forward.h"
#include "win-tarvo-server/arch/qwen38/gated_delta_step.h"
#include "win-tarvo-server/arch/qwen38/qlinear.h"
#include "win-tarvo-server/arch/qwen38/testdata/test_arrays.h"
#include "win-tarvo-server/backend/gated_delta.h"
#include "win-tarvo-server/backend/qmm_packed.h"
#include "win-tarvo-server/backend/qwen35_gated_delta.h"
#include "win-tarvo-server/generate/arch_flags.h"
#include "win-tarvo-server/generate/arch_registry.h"

namespace quon::qwen38 {
namespace {

using test_arrays::error_of;
using test_arrays::random;
using test_arrays::ternary;

// Results are compared byte by byte rather than within a tolerance, because the tests ask which
// product or kernel ran, and a close result from another one should not pass.
std::string bits(const mx::array& a) { return test_arrays::bytes_of(a); }

TEST(Qwen38Rules, QuantParamsFromShapes) {
  struct Row {
    int64_t Wp, G, in;
    int bits, group;
  };
  // Most rows are plain division: 96 words of 32 bits over 1024 inputs give 3 bits, and 1024 / 16
  // scales give groups of 64. The 3000 row does not divide evenly, as 8192 / 3000 is about 2.7;
  // its expected pair covers 32 * 128 = 4096 columns, which at 2 bits fill exactly 256 words.
  for (const Row& r : {Row{256, 32, 2048, 4, 64}, Row{256, 32, 3000, 2, 128},
                       Row{96, 16, 1024, 3, 64}, Row{256, 16, 1024, 8, 64}}) {
    const QuantParams p = infer_quant_params(r.Wp, r.G, r.in);
    EXPECT_EQ(p.bits, r.bits) << r.Wp << "/" << r.G << "/" << r.in;
    EXPECT_EQ(p.group_size, r.group) << r.Wp << "/" << r.G << "/" << r.in;
  }
  // Zero widths that fit no bit width are refused rather than divided by.
  EXPECT_THROW(infer_quant_params(256, 0, 2048), std::invalid_argument);
  EXPECT_THROW(infer_quant_params(0, 0, 0), std::invalid_argument);
}

TEST(Qwen38Rules, ProductPerModeWidthAndSpec) {
  const mx::array x = random({3, 128}, 1);
  const mx::array w = random({16, 128}, 2);
  WeightMap weights;
  // Affine quantisation yields a third array, the biases. The ternary pair has none, so t2 gets no
  // ".biases" entry and qlinear passes an empty optional.
  auto put = [&](const std::string& base, const std::vector<mx::array>& q) {
    weights.insert_or_assign(base + ".weight", q[0]);
    weights.insert_or_assign(base + ".scales", q[1]);
    if (q.size() > 2) weights.insert_or_assign(base + ".biases", q[2]);
  };
  put("p4", mx::quantize(w, 64, 4));
  put("p2", mx::quantize(w, 64, 2));
  put("p1", mx::quantize(w, 32, 1));
  auto [tw, ts] = ternary(16, 128, 32, 3);
  put("t2", {tw, ts});
  ModelConfig affine, tern;
  tern.quant_mode = "ternary";
  // The expected products are written with literal bits and group sizes, so a match also checks
  // what qlinear inferred. For p4, 128 columns at 4 bits are 16 words and two scales: 16 * 32 /
  // 128 = 4 bits and 128 / 2 = 64 per group.
  auto same = [&](const std::string& base, const ModelConfig& c, const mx::array& want) {
    EXPECT_EQ(bits(qlinear(x, weights, base, c)), bits(want)) << base << " " << c.quant_mode;
  };
  // Fits the affine entries only, since at() throws where there are no biases.
  auto q = [&](const std::string& base) {
    return std::vector<mx::array>{weights.at(base + ".weight"), weights.at(base + ".scales"),
                                  weights.at(base + ".biases")};
  };
  // affine 4 and 2 bits: the framework's product; affine 1 bit: the server's 1-bit product.
  std::vector<mx::array> p = q("p4");
  same("p4", affine, mx::quantized_matmul(x, p[0], p[1], p[2], true, 64, 4));
  p = q("p2");
  same("p2", affine, mx::quantized_matmul(x, p[0], p[1], p[2], true, 64, 2));
  p = q("p1");
  same("p1", affine, qmm_packed(x, p[0], p[1], p[2], 32, 1, false));
  // ternary 2 bits: the server's ternary product; ternary at 4 bits: the framework's, which
  // knows no such mode.
  same("t2", tern, qmm_packed(x, tw, ts, std::nullopt, 32, 2, true));
  // The shapes still say 4 bits here, so the call goes to the framework with the mode's name, and
  // its error must mention that name.
  EXPECT_NE(error_of([&] { qlinear(x, weights, "p4", tern); }).find("ternary"),
            std::string::npos);

  // A per-tensor spec is found by the base name only, and wins over the shapes.
  ModelConfig by_weight_name;
  // The entry is wrong for p2 on purpose: had it been used, 4 bits in groups of 32 would not match
  // the stored arrays. The result has to come from the shapes instead, 8 * 32 / 128 = 2 bits.
  by_weight_name.quant_tensors["p2.weight"] = {4, 32};
  p = q("p2");
  same("p2", by_weight_name, mx::quantized_matmul(x, p[0], p[1], p[2], true, 64, 2));
  ModelConfig by_base;
  // The same wrong values under the base name do take effect. At 4 bits the 8 words of a row hold
  // only 64 columns, not the 128 of x, so an error is expected; its text is left open.
  by_base.quant_tensors["p2"] = {4, 32};
  EXPECT_NE(error_of([&] { qlinear(x, weights, "p2", by_base); }), "(no error)");

  // A low-rank pair wins over a packed weight under the same name.
  const mx::array A = random({16, 4}, 5), B = random({4, 128}, 6);
  // Rank 4 factors for a 16 by 128 layer: x [3, 128] becomes [3, 4] and then [3, 16]. The packed
  // p4 tensors stay in the map, so the match shows which form goes first.
  weights.insert_or_assign("p4.lr_a", A);
  weights.insert_or_assign("p4.lr_b", B);
  same("p4", affine, mx::matmul(mx::matmul(x, mx::transpose(B, {1, 0})), mx::transpose(A, {1, 0})));
  weights.erase("p4.lr_b");
  // Half a pair does not fall back to the packed weight, which is still there. The text comes from
  // the standard library's at(), so it depends on the library in use.
  EXPECT_EQ(error_of([&] { qlinear(x, weights, "p4", affine); }), "unordered_map::at");

  // Missing tensors: ".weight" before ".scales"; there is no plain-matrix form.
  weights.insert_or_assign("dense.weight", w);
  // Only the weight was added, so the lookup gets past it and stops at the scales.
  EXPECT_EQ(error_of([&] { qlinear(x, weights, "dense", affine); }),
            "weight missing: dense.scales");
  EXPECT_EQ(error_of([&] { qlinear(x, weights, "none", affine); }), "weight missing: none.weight");
  EXPECT_EQ(error_of([&] { mlp_block(x, weights, "m", affine); }),
            "weight missing: m.up_proj.weight");
}

TEST(Qwen38Rules, RotatedLanesAndHeads) {
  // 128 * 0.3 is 38.4, which must come down to 38; 256 * 0.25 is exactly 64.
  EXPECT_EQ(qwen35::rotary_dims(128, 0.3f), 38);
  EXPECT_EQ(qwen35::rotary_dims(256, 0.25f), 64);

  // A tied head is the embedding table (a stray untied head is ignored); an untied checkpoint
  // needs "language_model.lm_head.weight" itself.
  const mx::array table = random({8, 64}, 7);
  const std::vector<mx::array> q = mx::quantize(table, 64, 4);
  // The stray head is 3 by 3 and has no scales, so it could not serve 64-wide rows; using it by
  // mistake would not give the expected logits.
  WeightMap weights{{"language_model.model.embed_tokens.weight", q[0]},
                    {"language_model.model.embed_tokens.scales", q[1]},
                    {"language_model.model.embed_tokens.biases", q[2]},
                    {"language_model.model.norm.weight", mx::ones({64}, mx::float32)},
                    {"language_model.lm_head.weight", mx::zeros({3, 3}, mx::uint32)}};
  ModelConfig config;
  config.hidden_size = 64;
  config.vocab_size = 8;
  config.tie_word_embeddings = true;
  const mx::array h = random({2, 64}, 8);
  // With the flag off the logits cover the last position alone, hence the expected shape of 8, one
  // value per vocabulary entry, although h has two rows.
  arch_all_logits_flag() = false;
  const mx::array logits = forward_logits(h, weights, config, 2);
  // Row 1 is the last of the two. The norm works on each row separately, so slicing after it gives
  // the same row as slicing before it.
  const mx::array last = mx::slice(mx::fast::rms_norm(h, weights.at("language_model.model.norm.weight"),
                                                      config.rms_norm_eps),
                                   {1, 0}, {2, 64});
  EXPECT_EQ(bits(logits),
            bits(mx::reshape(mx::quantized_matmul(last, q[0], q[1], q[2], true, 64, 4), {8})));
  config.tie_word_embeddings = false;
  weights.erase("language_model.lm_head.weight");
  // A low-rank head is supplied, yet the error is still expected: the check asks for the packed
  // weight by name, and the factors do not stand in for it.
  weights.insert_or_assign("language_model.lm_head.lr_a", random({8, 2}, 9));
  weights.insert_or_assign("language_model.lm_head.lr_b", random({2, 64}, 10));
  EXPECT_EQ(error_of([&] { forward_logits(h, weights, config, 2); }),
            "untied Qwen 3.8 checkpoint is missing language_model.lm_head.weight");
}

TEST(Qwen38Rules, GatedDeltaKernelChoice) {
  // Builds switches with fixed answers so the table does not depend on the environment; only the
  // tile text goes through the real parser.
  auto switches = [](bool blocked, const char* tile) {
    const int start = qwen35::gdn_block_t_from(tile);
    return qwen35::GdnSwitches{[] { return false; }, [blocked] { return blocked; },
                               [start] { return start; }};
  };
  struct Row {
    bool blocked;
    const char* tile;
    int Dk, Dv;
    qwen35::GdnForm form;
    int chosen;
  };
  using F = qwen35::GdnForm;
  // A request is not always granted: "32" ends as 16 for heads of 128 but stays 32 for heads of
  // 64, and "12", "abc" and an unset tile all end as 16 at 128. The sizes 128 by 8 and 96 by 100
  // get the plain kernel, whose tile is 0, even with the switch on.
  for (const Row& r : {Row{true, "32", 128, 128, F::gpu_blocked, 16},
                       Row{true, "32", 64, 64, F::gpu_blocked, 32},
                       Row{true, "8", 128, 128, F::gpu_blocked, 8},
                       Row{true, "12", 128, 128, F::gpu_blocked, 16},
                       Row{true, "abc", 128, 128, F::gpu_blocked, 16},
                       Row{true, nullptr, 128, 128, F::gpu_blocked, 16},
                       Row{true, "32", 128, 8, F::gpu_kernel, 0},
                       Row{true, "32", 96, 100, F::gpu_kernel, 0},
                       Row{false, "32", 128, 128, F::gpu_kernel, 0}}) {
    const qwen35::GdnChoice c = gdn_gpu_choice(switches(r.blocked, r.tile), r.Dk, r.Dv);
    EXPECT_EQ(c.form, r.form) << (r.tile ? r.tile : "unset") << " Dk " << r.Dk << " Dv " << r.Dv;
    EXPECT_EQ(c.tile, r.chosen) << (r.tile ? r.tile : "unset") << " Dk " << r.Dk;
  }
  // The switch goes by the text, not its meaning: "00" and "false" turn it on, while unset, empty
  // and "0" leave it off.
  EXPECT_TRUE(qwen35::gdn_blocked_from("1") && qwen35::gdn_blocked_from("00") &&
              qwen35::gdn_blocked_from("false"));
  EXPECT_FALSE(qwen35::gdn_blocked_from(nullptr) || qwen35::gdn_blocked_from("") ||
               qwen35::gdn_blocked_from("0"));
  // The absence of the 32 line shows that the constant was replaced rather than a second one
  // added. For 32 and 16 the source must equal the body text unchanged.
  const std::string src = gdn_blocked_source(16, 16);
  EXPECT_NE(src.find("constexpr int TB = 16;"), std::string::npos);
  EXPECT_EQ(src.find("constexpr int TB = 32;"), std::string::npos);
  EXPECT_NE(src.find("constexpr int DB = 16;"), std::string::npos);
  EXPECT_EQ(gdn_blocked_source(32, 16), gdn_blocked_metal_body());
}

// On the CPU the step is the CPU kernel, whatever the blocked switch says.
TEST(Qwen38Rules, StepOnTheCpuIsTheCpuKernel) {
  ::setenv("QETA_GDN_BLOCKED", "1", 1);
  // One key head serves two value heads, and Dk differs from Dv, so mixed-up head counts or sizes
  // would not fit the shapes.
  const int T = 5, Hk = 1, Hv = 2, Dk = 32, Dv = 16;
  const mx::array q = random({1, T, Hk, Dk}, 11), k = random({1, T, Hk, Dk}, 12);
  const mx::array v = random({1, T, Hv, Dv}, 13);
  const mx::array g = mx::sigmoid(random({1, T, Hv}, 14));
  const mx::array beta = mx::sigmoid(random({1, T, Hv}, 15));
  // A non-zero start makes the result depend on the state passed in.
  const mx::array s = random({1, Hv, Dv, Dk}, 16);
  // Needs the CPU as the framework's default device; the step tests for that before it reads the
  // environment switches.
  const std::vector<mx::array> got =
      gated_delta_step(q, k, v, g, beta, s, T, mx::float32, Dk, Dv, Hk, Hv);
  const std::vector<mx::array> want = gated_delta_cpu(q, k, v, g, beta, s, Hk, Hv, mx::float32);
  ::unsetenv("QETA_GDN_BLOCKED");
  // Stops the test here if the size is wrong, so the indexing below stays in range.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(bits(got[0]), bits(want[0]));
  EXPECT_EQ(bits(got[1]), bits(want[1]));
  EXPECT_EQ(got[1].dtype(), mx::float32);
}

// While training the step is the array-operation form, which has a gradient; once training
// ends the same inputs get the CPU kernel's bits again.
TEST(Qwen38Rules, StepWhileTrainingIsTheDifferentiableForm) {
  const int T = 5, Hk = 1, Hv = 2, Dk = 32, Dv = 16;
  const mx::array q = random({1, T, Hk, Dk}, 21), k = random({1, T, Hk, Dk}, 22);
  const mx::array v = random({1, T, Hv, Dv}, 23);
  const mx::array g = mx::sigmoid(random({1, T, Hv}, 24));
  const mx::array beta = mx::sigmoid(random({1, T, Hv}, 25));
  const mx::array s = random({1, Hv, Dv, Dk}, 26);
  // The gradient needs a scalar, so both outputs are summed into one: the squared outputs plus the
  // final state. Only q and v are arguments; the other inputs are captured and held constant.
  const auto loss = [&](const std::vector<mx::array>& in) {
    const std::vector<mx::array> out =
        gated_delta_step(in[0], k, in[1], g, beta, s, T, mx::float32, Dk, Dv, Hk, Hv);
    return std::vector<mx::array>{mx::add(mx::sum(mx::square(out[0])), mx::sum(out[1]))};
  };
  // The step reads this flag when it is called, not when its arrays are evaluated, so got keeps
  // the training form even though its bytes are read after the flag is cleared.
  arch_train_moe_flag() = true;
  const std::vector<mx::array> got =
      gated_delta_step(q, k, v, g, beta, s, T, mx::float32, Dk, Dv, Hk, Hv);
  const std::vector<mx::array> want =
      qwen35::gated_delta_step_ops(q, k, v, g, beta, s, T, Dk, Dv, Hk, Hv);
  std::vector<mx::array> grads;
  try {
    grads = mx::grad(loss, std::vector<int>{0, 1})({q, v});
    // Arrays are lazy; evaluating inside the try brings a failure of the backward pass to the
    // handler that clears the flag.
    mx::eval(grads);
  } catch (...) {
    // The flag outlives this test, so it is cleared before the exception goes on; otherwise later
    // tests in the process would take the training form.
    arch_train_moe_flag() = false;
    throw;
  }
  arch_train_moe_flag() = false;
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(bits(got[0]), bits(want[0]));
  EXPECT_EQ(bits(got[1]), bits(want[1]));
  ASSERT_EQ(grads.size(), 2u);
  // A largest magnitude above zero shows that the gradient reaches q, and the next line the same
  // for v; exact values are not checked.
  EXPECT_GT(mx::max(mx::abs(grads[0])).item<float>(), 0.0f);
  EXPECT_GT(mx::max(mx::abs(grads[1])).item<float>(), 0.0f);

  // Same inputs with the flag cleared, so only the flag can account for a different form.
  const std::vector<mx::array> served =
      gated_delta_step(q, k, v, g, beta, s, T, mx::float32, Dk, Dv, Hk, Hv);
  const std::vector<mx::array> kernel = gated_delta_cpu(q, k, v, g, beta, s, Hk, Hv, mx::float32);
  EXPECT_EQ(bits(served[0]), bits(kernel[0]));
  EXPECT_EQ(bits(served[1]), bits(kernel[1]));
}

}  // namespace
}  // namespace quon::qwen38
