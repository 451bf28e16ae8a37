// Reductions against numpy along every axis, axis sets and all, with keepdims, over plain,
// transposed and half-float inputs; softmax and logsumexp over rows with -inf.
#include <gtest/gtest.h>

#include <cmath>

#include "tensor/op_table_test_util.h"

namespace tensor {
namespace {

using testing::values;

// Each table case goes through run_reduce, which rebuilds the input, picks the call by op name and
// returns the result for expect_matches to compare with the recorded one. For the plain reductions
// axes_of replaces a null axis set by the list of every axis, so the table exercises the overloads
// that take axes, and a separate test calls those without. The other tests cover zero strides,
// empty axes, batching and infinities by hand. The thread count is process-wide state that the
// softmax test changes and then sets again.
std::vector<int> axes_of(const nlohmann::json& p, const array& x) {
  if (p["axes"].is_null()) {
    std::vector<int> all(x.ndim());
    for (int i = 0; i < x.ndim(); ++i) all[i] = i;
    return all;
  }
  return p["axes"].get<std::vector<int>>();
}

array run_reduce(const nlohmann::json& c) {
  std::string op = c["op"];
  const auto& p = c["params"];
  array x = testing::table_input(c["inputs"][0]);
  if (op == "argmax" || op == "argmin") {
    bool keep = p["keepdims"];
    bool mx = op == "argmax";
    // These ops take one axis and not a list, so a null axis selects the overload over the
    // flattened array.
    if (p["axis"].is_null()) return mx ? argmax(x, keep) : argmin(x, keep);
    return mx ? argmax(x, p["axis"].get<int>(), keep) : argmin(x, p["axis"].get<int>(), keep);
  }
  if (op == "softmax") return softmax(x, p["axes"].get<std::vector<int>>());
  if (op == "cumsum") return cumsum(x, p["axis"].get<int>(), p["reverse"], p["inclusive"]);
  if (op == "norm") {
    // A null axis set stays an empty optional here instead of being expanded by axes_of, so norm's
    // own handling of absent axes is what gets tested.
    std::optional<std::vector<int>> ax;
    if (!p["axes"].is_null()) ax = p["axes"].get<std::vector<int>>();
    return linalg::norm(x, ax, p["keepdims"]);
  }
  std::vector<int> axes = axes_of(p, x);
  bool keep = p["keepdims"];
  if (op == "sum") return sum(x, axes, keep);
  if (op == "mean") return mean(x, axes, keep);
  if (op == "max") return max(x, axes, keep);
  if (op == "min") return min(x, axes, keep);
  if (op == "prod") return prod(x, axes, keep);
  if (op == "logsumexp") return logsumexp(x, axes, keep);
  throw std::invalid_argument("unknown op " + op);
}

TEST(Reduce, MatchesNumpyTable) {
  auto cases = testing::fixture("ops_reduce.json");
  // Without this bound an empty or cut-down fixture would pass with nothing compared.
  ASSERT_GT(cases.size(), 200u);
  for (size_t i = 0; i < cases.size(); ++i) {
    testing::expect_matches(cases[i], run_reduce(cases[i]), testing::case_label(cases[i], i));
  }
}

TEST(Reduce, OverloadsWithoutAxesReduceEverything) {
  // The rows are {1,2,3} and {4,5,6}: the sum is 21, the product 720 and the largest value sits at
  // flat index 5.
  array x = reshape(arange(1.0, 7.0), {2, 3});
  EXPECT_EQ(sum(x).item<float>(), 21.0f);
  EXPECT_EQ(sum(x, true).shape(), (Shape{1, 1}));
  EXPECT_EQ(max(x, 1).shape(), (Shape{2}));
  EXPECT_EQ(prod(x).item<float>(), 720.0f);
  EXPECT_EQ(argmax(x).item<uint32_t>(), 5u);
  EXPECT_EQ(argmax(x).dtype(), uint32);
  EXPECT_EQ(argmin(x, 1, true).shape(), (Shape{2, 1}));
  EXPECT_NEAR(logsumexp(x).item<float>(),
              std::log(std::exp(1.0) + std::exp(2.0) + std::exp(3.0) + std::exp(4.0) +
                       std::exp(5.0) + std::exp(6.0)),
              1e-5);
  EXPECT_EQ(values(cumsum(x)), (std::vector<double>{1, 3, 6, 10, 15, 21}));
}

TEST(Reduce, BroadcastViewsAndEmptyAxes) {
  // full/zeros are broadcast views: reductions must read them through their zero strides.
  EXPECT_EQ(sum(full({300, 7}, 2.0f), 0).shape(), (Shape{7}));
  EXPECT_EQ(values(sum(full({300, 7}, 2.0f), 0))[3], 600.0);
  EXPECT_EQ(values(sum(zeros({0, 3}), 0)), (std::vector<double>{0, 0, 0}));
  // An empty sum gives 0 and an empty product 1. A maximum has no such neutral result, so the
  // calls below must throw.
  EXPECT_EQ(values(prod(zeros({3, 0}), 1)), (std::vector<double>{1, 1, 1}));
  EXPECT_THROW(max(zeros({0, 3}), 0), std::invalid_argument);
  EXPECT_THROW(argmax(zeros({3, 0}), 1), std::invalid_argument);
  EXPECT_THROW(sum(zeros({2}), 1), std::invalid_argument);
  // On two dimensions axis -2 is axis 0, so the list names one axis twice.
  EXPECT_THROW(sum(zeros({2, 2}), std::vector<int>{0, -2}), std::invalid_argument);
}

TEST(Reduce, SoftmaxRowsAreIndependentOfBatching) {
  // A row's result must not depend on the other rows of the call or the thread count.
  array big = reshape(sin(arange(0.0, 64.0 * 3001.0)), {64, 3001}) * 20.0f;
  array all = softmax(big, -1);
  array one = softmax(slice(big, {17, 0}, {18, 3001}), -1);
  auto a = testing::bytes_of(slice(all, {17, 0}, {18, 3001}));
  auto b = testing::bytes_of(one);
  EXPECT_EQ(a, b);
  detail::set_thread_count(3);
  // bytes_of forces the lazy softmax while three threads are set; evaluated after the next line it
  // would not test that count.
  auto c = testing::bytes_of(softmax(big, -1));
  detail::set_thread_count(0);
  EXPECT_EQ(c, testing::bytes_of(all));
}

TEST(Reduce, LogsumexpOfAllNegativeInfinityIsNegativeInfinity) {
  array x = full({2, 4}, -std::numeric_limits<float>::infinity());
  // Subtracting the maximum before exponentiating would give -inf minus -inf, which is NaN and
  // fails this comparison.
  for (double v : values(logsumexp(x, 1))) EXPECT_EQ(v, -INFINITY);
  for (double v : values(logsumexp(x, 0))) EXPECT_EQ(v, -INFINITY);
}

}  // namespace
}  // namespace tensor
