// The quantised linear layer with bits and group read off the stored shapes, and the (1 + w) RMS
// norm per stream and over the whole row, against the float64 transcription of the generator.
#include "win-tarvo-server/arch/qwen4exp/qlin.h"

#include <gtest/gtest.h>

#include "win-tarvo-server/arch/qwen4exp/testdata/blocks.h"

namespace quon::qwen4exp {
namespace {

using test_arrays::error_of;

class Qwen4ExpQlin : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!blocks::have_torch()) GTEST_SKIP() << "/usr/bin/python3 with numpy and torch not found";
  }
};

TEST_F(Qwen4ExpQlin, BitsAndGroupFollowTheShapes) {
  // Both layers read the same input; one packs 4-bit codes in groups of 64, the other 8-bit ones
  // without biases. Nothing in the configuration says which.
  const ModelConfig config;
  const WeightMap w = blocks::under("qlin", "qlin");
  EXPECT_EQ(w.at("qlin.q4.weight").shape(1), 128 / 8);
  EXPECT_EQ(w.at("qlin.q8.weight").shape(1), 128 / 4);
  EXPECT_EQ(w.count("qlin.q8.biases"), 0u);
  const mx::array& x = blocks::get("qlin.x");
  for (const char* name : {"qlin.q4", "qlin.q8"}) {
    const mx::array y = qlin(x, w, name, config);
    EXPECT_EQ(y.shape(), (mx::Shape{3, 16}));
    EXPECT_LT(blocks::diff(y, blocks::get(std::string(name) + ".expected")), 1e-4) << name;
  }
}

TEST_F(Qwen4ExpQlin, MissingPartsAndPlainTensorsFail) {
  const ModelConfig config;
  WeightMap w = blocks::under("qlin", "qlin");
  const mx::array& x = blocks::get("qlin.x");
  w.erase("qlin.q4.scales");
  EXPECT_EQ(error_of([&] { qlin(x, w, "qlin.q4", config); }), "weight missing: qlin.q4.scales");
  w.erase("qlin.q4.weight");
  EXPECT_EQ(error_of([&] { qlin(x, w, "qlin.q4", config); }), "weight missing: qlin.q4.weight");
  // A plain matrix is no quantised layer.
  w.insert_or_assign("plain.weight", mx::zeros({16, 128}, mx::float32));
  EXPECT_EQ(error_of([&] { qlin(x, w, "plain", config); }), "weight missing: plain.scales");
  w.insert_or_assign("qlin.q4.weight", mx::array(1u));
  w.insert_or_assign("qlin.q4.scales", mx::array(1.0f));
  EXPECT_EQ(error_of([&] { qlin(x, w, "qlin.q4", config); }), "SmallVector out of range.");
}

TEST_F(Qwen4ExpQlin, Norm1pPerStreamWholeRowAndZeroWeight) {
  const mx::array& x = blocks::get("norm.x");
  const mx::array& w = blocks::get("norm.w");
  struct Case {
    int group;
    bool zero_weight;
    const char* expected;
  };
  for (const Case& c :
       {Case{16, false, "norm.group16.expected"}, Case{0, false, "norm.group0.expected"},
        Case{0, true, "norm.plain.expected"}}) {
    const mx::array weight = c.zero_weight ? mx::zeros({64}, mx::float32) : w;
    const mx::array y = norm1p(x, weight, 1e-6f, c.group);
    EXPECT_EQ(y.shape(), x.shape());
    EXPECT_EQ(y.dtype(), x.dtype());
    EXPECT_LT(blocks::diff(y, blocks::get(c.expected)), 1e-4) << c.expected;
  }
  // A zero weight leaves the framework's own RMS norm, bit for bit.
  EXPECT_EQ(test_arrays::bytes_of(norm1p(x, mx::zeros({64}, mx::float32), 1e-6f, 0)),
            test_arrays::bytes_of(mx::fast::rms_norm(x, std::nullopt, 1e-6f)));
  // The norm keeps a half-precision row half-precision.
  const mx::array h = mx::astype(x, mx::bfloat16);
  EXPECT_EQ(norm1p(h, w, 1e-6f, 16).dtype(), mx::bfloat16);
}

}  // namespace
}  // namespace quon::qwen4exp
