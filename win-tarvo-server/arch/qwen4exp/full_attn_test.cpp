// Qwen4Exp full attention against the float64 transcription: one call and split calls, a decode
// step over the cache, partial rotation, the per-head gate, the indexer budget and the order in
// which the weights are looked up.
#include "win-tarvo-server/arch/qwen4exp/full_attn.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "win-tarvo-server/arch/qwen4exp/testdata/blocks.h"

namespace quon::qwen4exp {
namespace {

using blocks::diff;
using blocks::rows;
using test_arrays::bytes_of;
using test_arrays::error_of;

const char* const kBudgetText =
    "qwen4_exp: context > indexer_budget needs the QSA indexer (not implemented)";
const std::string kP = "language_model.model.layers.1.self_attn";

class Qwen4ExpFullAttn : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!blocks::have_torch()) GTEST_SKIP() << "/usr/bin/python3 with numpy and torch not found";
    w_ = blocks::under("fa", kP);
  }
  WeightMap w_;
};

TEST_F(Qwen4ExpFullAttn, OneCallSplitCallsAndDecodeMatchTheReference) {
  const ModelConfig config = blocks::config();
  const mx::array& x = blocks::get("fa.x");  // 11 tokens
  const mx::array& want = blocks::get("fa.expected");

  LayerCache one;
  const mx::array y10 = full_attn(rows(x, 0, 10), w_, kP, config, one, 0);
  EXPECT_LT(diff(y10, rows(want, 0, 10)), 1e-4);
  EXPECT_EQ(one.keys->shape(), (mx::Shape{1, 2, 10, 256}));

  LayerCache split;
  full_attn(rows(x, 0, 6), w_, kP, config, split, 0);
  const mx::array y4 = full_attn(rows(x, 6, 10), w_, kP, config, split, 6);
  EXPECT_LT(diff(y4, rows(want, 6, 10)), 1e-4);
  EXPECT_EQ(bytes_of(rows(y4, 3, 4)), bytes_of(rows(y10, 9, 10)));

  // A decode step at offset 10 sees all 11 positions, unmasked.
  const mx::array y1 = full_attn(rows(x, 10, 11), w_, kP, config, one, 10);
  EXPECT_LT(diff(y1, rows(want, 10, 11)), 1e-4);
  EXPECT_EQ(one.keys->shape(), (mx::Shape{1, 2, 11, 256}));
  EXPECT_LT(diff(*one.keys, mx::reshape(blocks::get("fa.keys"), {1, 2, 11, 256})), 1e-4);
  EXPECT_LT(diff(*one.values, mx::reshape(blocks::get("fa.values"), {1, 2, 11, 256})), 1e-4);

  // Only the first 64 of the 256 channels of each head turn: the rest are the normed keys.
  const mx::array plain = mx::reshape(blocks::get("fa.keys_unrotated"), {1, 2, 11, 256});
  auto lanes = [](const mx::array& a, int from, int to) {
    return mx::slice(a, {0, 0, 1, from}, {1, 2, 11, to});
  };
  EXPECT_LT(diff(lanes(*one.keys, 64, 256), lanes(plain, 64, 256)), 1e-4);
  EXPECT_GT(diff(lanes(*one.keys, 0, 64), lanes(plain, 0, 64)), 1e-2);

  // The gate comes from each head's own second half, not from the projection's second half.
  EXPECT_GT(diff(y10, rows(blocks::get("fa.expected_whole_half_gate"), 0, 10)), 1e-2);
}

TEST_F(Qwen4ExpFullAttn, BudgetServesExactlyBTokens) {
  const mx::array& x = blocks::get("fa.x");
  LayerCache c;
  full_attn(rows(x, 0, 10), w_, kP, blocks::config(10), c, 0);
  EXPECT_EQ(c.keys->shape(2), 10);
  EXPECT_EQ(error_of([&] { full_attn(rows(x, 10, 11), w_, kP, blocks::config(10), c, 10); }),
            kBudgetText);
  EXPECT_EQ(c.keys->shape(2), 10);
  EXPECT_EQ(c.values->shape(2), 10);

  // Without a budget in the configuration even the first token is refused, before any lookup.
  ModelConfig none = blocks::config();
  none.qwen4_exp->indexer_budget = 0;
  LayerCache fresh;
  EXPECT_EQ(error_of([&] { full_attn(rows(x, 0, 1), WeightMap{}, kP, none, fresh, 0); }),
            kBudgetText);
  EXPECT_FALSE(fresh.keys.has_value());
}

TEST_F(Qwen4ExpFullAttn, WeightsAreLookedUpInOrder) {
  const std::vector<std::string> order = {".q_proj.weight", ".q_norm.weight", ".k_norm.weight",
                                          ".k_proj.weight", ".v_proj.weight", ".o_proj.weight"};
  const mx::array x = rows(blocks::get("fa.x"), 0, 2);
  for (size_t i = 0; i < order.size(); ++i) {
    WeightMap w = w_;
    for (size_t j = i; j < order.size(); ++j) w.erase(kP + order[j]);
    LayerCache c;
    EXPECT_EQ(error_of([&] { full_attn(x, w, kP, blocks::config(), c, 0).eval(); }),
              "weight missing: " + kP + order[i]);
  }
}

}  // namespace
}  // namespace quon::qwen4exp
