// Bit and group inference from packed shapes, and the linear layers' low-rank, bias and
// packed-kernel paths.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "win-tarvo-server/arch/layers.h"
#include "win-tarvo-server/arch/llama.h"
#include "win-tarvo-server/arch/quant_shape.h"
#include "win-tarvo-server/arch/qwen3dense.h"

namespace quon {
namespace {

TEST(QuantShapeInference, EdgeTable) {
  struct Row {
    int64_t width, packed, groups;
    int bits, group;
  };
  const std::vector<Row> rows = {
      // projections: input features known
      {4096, 512, 64, 4, 64},
      {4096, 768, 64, 6, 64},
      {4096, 128, 32, 1, 128},
      {1000, 512, 64, 2, 128},  // width does not divide the row: first fitting bit width
      {4096, 512, 16, 8, 128},  // a group of 256 is never inferred
      // embeddings: hidden size as the width
      {4096, 384, 128, 3, 32},
      {0, 512, 64, 2, 128},  // no hidden size: the first bit width that fits
      {64, 8, 1, 4, 64},
      {64, 16, 2, 8, 32},
      // nothing fits: the plain quotients, for the kernel to judge
      {100, 7, 3, 2, 33},
  };
  for (const Row& r : rows) {
    QuantShape q = infer_quant_shape(r.width, r.packed, r.groups);
    EXPECT_EQ(q.bits, r.bits) << r.width << " " << r.packed << " " << r.groups;
    EXPECT_EQ(q.group_size, r.group) << r.width << " " << r.packed << " " << r.groups;
  }
}

TEST(QuantShapeInference, ShapesThatWouldDivideByZeroAreRejected) {
  EXPECT_THROW(infer_quant_shape(0, 0, 64), std::invalid_argument);
  EXPECT_THROW(infer_quant_shape(64, 8, 0), std::invalid_argument);
  EXPECT_THROW(infer_quant_shape(0, 7, 3), std::invalid_argument);
}

std::vector<float> host(mx::array a) {
  a = mx::contiguous(mx::astype(a, mx::float32));
  a.eval();
  return std::vector<float>(a.data<float>(), a.data<float>() + a.size());
}

mx::array seq(int rows, int cols, float step) {
  return mx::multiply(mx::reshape(mx::arange(0, rows * cols, mx::float32), {rows, cols}),
                      mx::array(step));
}

TEST(LinearLayers, LowRankFactorsReplaceTheWeightAndOnlyQwen3AddsTheBias) {
  WeightMap w;
  w.emplace("p.lr_a", seq(3, 2, 0.5f));   // [out, r]
  w.emplace("p.lr_b", seq(2, 4, 0.25f));  // [r, K]
  w.emplace("p.bias", mx::array({1.0f, 2.0f, 3.0f}));
  w.emplace("p.weight", mx::zeros({3, 4}));  // ignored while both factors exist
  ModelConfig cfg;
  mx::array x = seq(2, 4, 0.1f);
  std::vector<float> dense =
      host(mx::matmul(x, mx::transpose(mx::matmul(w.at("p.lr_a"), w.at("p.lr_b")))));
  std::vector<float> bare = host(llama::linear(x, w, "p", cfg));
  std::vector<float> biased = host(qwen3dense::qlinear(x, w, "p", cfg));
  ASSERT_EQ(bare.size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_NEAR(bare[i], dense[i], 1e-4);
    EXPECT_NEAR(biased[i], dense[i] + 1.0f + static_cast<float>(i % 3), 1e-4);
  }
  w.erase("p.lr_b");  // one factor alone: the ordinary weight path
  EXPECT_EQ(host(llama::linear(x, w, "p", cfg)), std::vector<float>({1, 2, 3, 1, 2, 3}));
}

TEST(LinearLayers, OneBitWeightsGoThroughThePackedKernel) {
  mx::array weight = mx::reshape(mx::sin(mx::arange(0, 8 * 128, mx::float32)), {8, 128});
  std::vector<mx::array> q = mx::quantize(weight, 128, 1);
  WeightMap w{{"p.weight", q[0]}, {"p.scales", q[1]}, {"p.biases", q[2]}};
  ModelConfig cfg;
  mx::array x = mx::reshape(mx::cos(mx::arange(0, 2 * 128, mx::float32)), {2, 128});
  std::vector<float> want =
      host(mx::matmul(x, mx::transpose(mx::dequantize(q[0], q[1], q[2], 128, 1))));
  std::vector<float> got = host(qwen3dense::qlinear(x, w, "p", cfg));
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-3);
  cfg.quant_mode = "ternary";  // 1 bit is not the ternary kernel's: the framework product
  EXPECT_ANY_THROW(host(llama::linear(x, w, "p", cfg)));
}

TEST(LinearLayers, AddLinearBiasReturnsItsInputWithoutBias) {
  WeightMap w;
  mx::array y = mx::array({1.0f, 2.0f});
  mx::array same = add_linear_bias(y, w, "p");
  EXPECT_EQ(same.id(), y.id());
}

TEST(LinearLayers, MissingWeightIsNamed) {
  WeightMap w;
  ModelConfig cfg;
  try {
    llama::mlp(mx::zeros({1, 4}), w, 12, cfg);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "weight missing: model.layers.12.mlp.gate_proj.weight");
  }
}

}  // namespace
}  // namespace quon
