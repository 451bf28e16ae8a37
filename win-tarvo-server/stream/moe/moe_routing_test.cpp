// The router's top-k weight normalisation and its denominator width.
#include "win-tarvo-server/stream/moe/moe_routing.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace quon {
namespace {

std::map<std::string, std::string> g_env;

const char* fake_env(const char* name) {
  auto it = g_env.find(name);
  return it == g_env.end() ? nullptr : it->second.c_str();
}

std::vector<float> host(const mx::array& a) {
  mx::array c = mx::contiguous(mx::astype(a, mx::float32));
  c.eval();
  return {c.data<float>(), c.data<float>() + c.size()};
}

TEST(MoeRouting, DenominatorWidthFromTheEnvironment) {
  const std::pair<const char*, int32_t> cases[] = {
      {nullptr, 0}, {"-5", 0}, {"4", 4}, {"3x", 3}, {"abc", 0}, {"99999999999", INT32_MAX}};
  for (const auto& [value, want] : cases) {
    g_env.clear();
    if (value != nullptr) g_env["QETA_MOE_DENOM_K"] = value;
    EXPECT_EQ(read_moe_denom_k(fake_env), want) << (value ? value : "unset");
  }
}

// Two tokens over three experts with k = 2; the scores are not normalised, so the width of the
// denominator shows.
TEST(MoeRouting, TopKWeightsOverTheirOwnSumOrTheTopDenominatorWidth) {
  const mx::array scores = mx::array({0.5f, 0.1f, 0.2f, 0.05f, 0.3f, 0.4f}, {2, 3});
  const mx::array order = mx::argsort(mx::negative(scores), -1);
  struct Case {
    int32_t denom_k;
    std::vector<float> want;
  };
  const Case cases[] = {
      // Own sum: 0.7 and 0.7.
      {0, {0.5f / 0.7f, 0.2f / 0.7f, 0.4f / 0.7f, 0.3f / 0.7f}},
      {2, {0.5f / 0.7f, 0.2f / 0.7f, 0.4f / 0.7f, 0.3f / 0.7f}},
      {1, {0.5f / 0.7f, 0.2f / 0.7f, 0.4f / 0.7f, 0.3f / 0.7f}},
      // Width 4 over three experts: the sum of all three, 0.8 and 0.75.
      {4, {0.5f / 0.8f, 0.2f / 0.8f, 0.4f / 0.75f, 0.3f / 0.75f}},
      {3, {0.5f / 0.8f, 0.2f / 0.8f, 0.4f / 0.75f, 0.3f / 0.75f}},
  };
  for (const Case& c : cases) {
    const mx::array w = moe_topk_weights(scores, order, 2, c.denom_k);
    EXPECT_EQ(w.shape(), (mx::Shape{2, 2}));
    const std::vector<float> got = host(w);
    ASSERT_EQ(got.size(), 4u);
    for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(got[i], c.want[i], 1e-6) << c.denom_k << " " << i;
  }
  EXPECT_EQ(host(moe_topk_weights(scores, order, 2, 2)), host(moe_topk_weights(scores, order, 2, 0)))
      << "a width equal to k is the plain normalisation";
  EXPECT_THROW(moe_topk_weights(mx::array({0.5f, 0.5f}), order, 1, 0), std::out_of_range);
}

}  // namespace
}  // namespace quon
