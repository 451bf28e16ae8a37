// Sorting and selection against numpy's stable sort: ties keep their order, NaN goes last,
// rows long enough for the radix path, other axes and strided views; topk against sort.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "tensor/op_table_test_util.h"

namespace tensor {
namespace {

using testing::values;

array run_sort(const nlohmann::json& c) {
  std::string op = c["op"];
  const auto& p = c["params"];
  array x = testing::table_input(c["inputs"][0]);
  if (op == "argsort") return argsort(x, p["axis"].get<int>());
  if (op == "sort") return sort(x, p["axis"].get<int>());
  if (op == "topk") return topk(x, p["k"].get<int>(), -1);
  throw std::invalid_argument("unknown op " + op);
}

TEST(Sort, MatchesNumpyTable) {
  auto cases = testing::fixture("ops_sort.json");
  ASSERT_GT(cases.size(), 10u);
  for (size_t i = 0; i < cases.size(); ++i) {
    testing::expect_matches(cases[i], run_sort(cases[i]), testing::case_label(cases[i], i));
  }
}

TEST(Sort, PartitionMeetsItsContract) {
  std::mt19937 g(7);
  std::vector<float> v(2000);
  for (auto& x : v) x = static_cast<float>(g() % 50);
  array a(v.begin(), Shape{2, 1000});
  for (int kth : {0, 17, 999, -1}) {
    array ip = argpartition(a, kth, 1);
    EXPECT_EQ(ip.dtype(), uint32);
    array p = partition(a, kth, 1);
    auto pv = values(p);
    auto tv = values(take_along_axis(a, ip, 1));
    EXPECT_EQ(pv, tv);
    int k = kth < 0 ? kth + 1000 : kth;
    for (int r = 0; r < 2; ++r) {
      double pivot = pv[r * 1000 + k];
      for (int i = 0; i < 1000; ++i) {
        if (i < k) {
          EXPECT_LE(pv[r * 1000 + i], pivot);
        }
        if (i > k) {
          EXPECT_GE(pv[r * 1000 + i], pivot);
        }
      }
    }
  }
  EXPECT_THROW(argpartition(a, 1000, 1), std::invalid_argument);
}

TEST(Sort, TopkAlongOtherAxesAndFlattened) {
  array a = array({3.0f, 9.0f, 1.0f, 7.0f, 5.0f, 2.0f}, {2, 3});
  EXPECT_EQ(values(topk(a, 2)), (std::vector<double>{7, 9}));
  array t = topk(a, 1, 0);
  EXPECT_EQ(t.shape(), (Shape{1, 3}));
  EXPECT_EQ(values(t), (std::vector<double>{7, 9, 2}));
  EXPECT_EQ(topk(a, 0, 1).shape(), (Shape{2, 0}));
  EXPECT_THROW(topk(a, 4, 1), std::invalid_argument);
}

TEST(Sort, LongRowWithManyTiesIsStable) {
  // A vocabulary-sized row with heavy ties: equal keys must keep ascending positions.
  const int n = 152064;
  std::vector<float> v(n);
  for (int i = 0; i < n; ++i) v[i] = static_cast<float>((i * 7919) % 13) - 6.0f;
  array idx = argsort(array(v.begin(), Shape{n}));
  idx.eval();
  const uint32_t* p = idx.data<uint32_t>();
  for (int i = 1; i < n; ++i) {
    float a = v[p[i - 1]], b = v[p[i]];
    ASSERT_TRUE(a < b || (a == b && p[i - 1] < p[i])) << i;
  }
  // The pool-sliced sort of a long row gives what one thread gives.
  array r = random::normal({n}, float32, random::key(9));
  auto pooled = testing::bytes_of(argsort(r));
  detail::set_thread_count(1);
  auto single = testing::bytes_of(argsort(r));
  detail::set_thread_count(0);
  EXPECT_EQ(pooled, single);
  auto sorted = values(sort(r));
  EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end()));
  for (int k : {1, 40, 1000}) {
    EXPECT_EQ(values(topk(r, k)), std::vector<double>(sorted.end() - k, sorted.end())) << k;
  }
  // topk over the same row: the forty largest are all 6.
  for (double x : values(topk(array(v.begin(), Shape{n}), 40))) EXPECT_EQ(x, 6.0);
}

}  // namespace
}  // namespace tensor
