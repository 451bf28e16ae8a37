// Qwen4Exp linear attention against the float64 transcription: one call and split calls, the
// convolution window after one token and after fewer than K - 1, the sigmoid gate at z = 0, and
// the state already stored when a later weight is missing.
#include "win-tarvo-server/arch/qwen4exp/linear_attn.h"

#include <gtest/gtest.h>

#include <string>

#include "win-tarvo-server/arch/qwen4exp/testdata/blocks.h"

namespace quon::qwen4exp {
namespace {

using blocks::diff;
using blocks::rows;
using test_arrays::bytes_of;
using test_arrays::error_of;

const std::string kP = "language_model.model.layers.2.linear_attn";

class Qwen4ExpLinearAttn : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!blocks::have_torch()) GTEST_SKIP() << "/usr/bin/python3 with numpy and torch not found";
    w_ = blocks::under("la", kP);
  }
  WeightMap w_;
};

TEST_F(Qwen4ExpLinearAttn, OneCallSplitCallsAndShortWindowsMatchTheReference) {
  const ModelConfig config = blocks::config();
  const mx::array& x = blocks::get("la.x");  // 13 tokens
  const mx::array& want = blocks::get("la.expected");

  LayerCache one;
  const mx::array y10 = linear_attn(rows(x, 0, 10), w_, kP, config, one);
  EXPECT_LT(diff(y10, rows(want, 0, 10)), 1e-4);
  EXPECT_EQ(one.conv_state->shape(), (mx::Shape{1, 3, 128}));
  EXPECT_EQ(one.recurrent_state->shape(), (mx::Shape{1, 4, 16, 16}));
  EXPECT_EQ(one.recurrent_state->dtype(), mx::float32);
  EXPECT_LT(diff(*one.conv_state, blocks::get("la.window_after_10")), 1e-4);
  EXPECT_LT(diff(*one.recurrent_state, blocks::get("la.state_after_10")), 1e-4);

  LayerCache split;
  const mx::array y6 = linear_attn(rows(x, 0, 6), w_, kP, config, split);
  const mx::array y4 = linear_attn(rows(x, 6, 10), w_, kP, config, split);
  EXPECT_EQ(bytes_of(mx::concatenate({y6, y4}, 0)), bytes_of(y10));
  EXPECT_EQ(bytes_of(*split.conv_state), bytes_of(*one.conv_state));
  EXPECT_EQ(bytes_of(*split.recurrent_state), bytes_of(*one.recurrent_state));

  // One token convolves the K - 1 carried rows and itself and keeps the last K - 1.
  const mx::array y1 = linear_attn(rows(x, 10, 11), w_, kP, config, one);
  EXPECT_LT(diff(y1, rows(want, 10, 11)), 1e-4);
  EXPECT_LT(diff(*one.conv_state, blocks::get("la.window_after_11")), 1e-4);
  EXPECT_LT(diff(*one.recurrent_state, blocks::get("la.state_after_11")), 1e-4);
  // Two tokens (fewer than K - 1): the window keeps one carried row, then the two new ones.
  const mx::array before = *one.conv_state;
  const mx::array y2 = linear_attn(rows(x, 11, 13), w_, kP, config, one);
  EXPECT_LT(diff(y2, rows(want, 11, 13)), 1e-4);
  EXPECT_LT(diff(*one.conv_state, blocks::get("la.window_after_13")), 1e-4);
  EXPECT_EQ(bytes_of(mx::slice(*one.conv_state, {0, 0, 0}, {1, 1, 128})),
            bytes_of(mx::slice(before, {0, 2, 0}, {1, 3, 128})));
  EXPECT_LT(diff(*one.recurrent_state, blocks::get("la.state_after_13")), 1e-4);
}

TEST_F(Qwen4ExpLinearAttn, ZeroGateInputHalvesEveryChannel) {
  // z = 0 for every token: the gate is sigmoid(0) = 1/2, not z itself.
  WeightMap w = w_;
  w.insert_or_assign(kP + ".in_proj_z.scales", mx::zeros_like(w.at(kP + ".in_proj_z.scales")));
  w.insert_or_assign(kP + ".in_proj_z.biases", mx::zeros_like(w.at(kP + ".in_proj_z.biases")));
  LayerCache c;
  const mx::array y = linear_attn(rows(blocks::get("la.x"), 0, 10), w, kP, blocks::config(), c);
  EXPECT_LT(diff(y, blocks::get("la.expected_z0_half")), 1e-4);
}

TEST_F(Qwen4ExpLinearAttn, MissingNormWeightFailsAfterTheStateIsStored) {
  WeightMap w = w_;
  w.erase(kP + ".norm.weight");
  LayerCache c;
  EXPECT_EQ(
      error_of([&] { linear_attn(rows(blocks::get("la.x"), 0, 10), w, kP, blocks::config(), c); }),
      "weight missing: " + kP + ".norm.weight");
  ASSERT_TRUE(c.recurrent_state.has_value());
  EXPECT_LT(diff(*c.recurrent_state, blocks::get("la.state_after_10")), 1e-4);
  EXPECT_LT(diff(*c.conv_state, blocks::get("la.window_after_10")), 1e-4);
  // Each earlier tensor named in its turn.
  for (const char* s : {".conv1d.weight", ".A_log", ".dt_bias"}) {
    WeightMap m = w_;
    m.erase(kP + s);
    LayerCache d;
    EXPECT_EQ(
        error_of([&] { linear_attn(rows(blocks::get("la.x"), 0, 2), m, kP, blocks::config(), d); }),
        "weight missing: " + kP + s);
    // The window is stored before the kernel is looked up; the recurrence never ran.
    EXPECT_TRUE(d.conv_state.has_value()) << s;
    EXPECT_FALSE(d.recurrent_state.has_value()) << s;
  }
}

}  // namespace
}  // namespace quon::qwen4exp
