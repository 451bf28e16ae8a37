// Sorting and selection against numpy's stable sort: ties keep their order, NaN goes last,
// rows long enough for the radix path, other axes and strided views; topk against sort.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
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

// Rows built to reach every path of the row sort: long rows sorted on the pool and shorter
// ones on one thread, keys that all share their top bits, every key equal, signed zeros,
// infinities and NaN (last, in position order), half-precision and integer rows. The reference
// is std::stable_sort under numpy's order.
TEST(Sort, RowsOfEveryShapeMatchAStableReference) {
  struct Case {
    const char* name;
    int n;
    Dtype dtype;
    std::function<double(int, std::mt19937&)> gen;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<Case> cases = {
      {"normal", 152064, float32,
       [](int, std::mt19937& g) { return std::normal_distribution<double>(0, 4)(g); }},
      {"one top bucket", 152064, float32,
       [](int, std::mt19937& g) { return 1.0 + (g() % 1000000) * 1e-7; }},
      {"all equal", 100000, float32, [](int, std::mt19937&) { return 2.5; }},
      {"zeros, inf, nan", 70001, float32,
       [&](int i, std::mt19937& g) {
         const double pick[] = {0.0, -0.0, inf, -inf, nan, 1.0, -1.0};
         return i % 3 == 0 ? pick[g() % 7] : static_cast<double>(g() % 100) - 50.0;
       }},
      {"short", 5000, float32,
       [](int, std::mt19937& g) { return static_cast<double>(g() % 64) * 0.25; }},
      {"just radix", 256, float32, [](int, std::mt19937& g) { return (g() % 16) - 8.0; }},
      {"bf16", 152064, bfloat16,
       [](int, std::mt19937& g) { return std::normal_distribution<double>(0, 3)(g); }},
      {"f16", 20000, float16,
       [](int, std::mt19937& g) { return std::normal_distribution<double>(0, 3)(g); }},
      {"int32", 152064, int32,
       [](int, std::mt19937& g) { return static_cast<double>(static_cast<int32_t>(g())); }},
      {"uint8", 9000, uint8, [](int, std::mt19937& g) { return static_cast<double>(g() % 256); }},
  };
  for (const Case& c : cases) {
    std::mt19937 g(11);
    std::vector<float> v(c.n);
    for (int i = 0; i < c.n; ++i) v[i] = static_cast<float>(c.gen(i, g));
    array x = astype(array(v.begin(), Shape{c.n}), c.dtype);
    std::vector<double> xv = values(x);  // after rounding to the dtype
    std::vector<uint32_t> want(c.n);
    std::iota(want.begin(), want.end(), 0u);
    std::stable_sort(want.begin(), want.end(), [&](uint32_t a, uint32_t b) {
      if (std::isnan(xv[a])) return false;
      return std::isnan(xv[b]) || xv[a] < xv[b];
    });
    for (int threads : {1, 4, 15}) {
      detail::set_thread_count(threads);
      array idx = argsort(x);
      idx.eval();
      const uint32_t* p = idx.data<uint32_t>();
      ASSERT_TRUE(std::equal(want.begin(), want.end(), p)) << c.name << ", " << threads;
      std::vector<double> sorted = values(sort(x));
      for (int i = 0; i < c.n; ++i) {
        const double e = xv[want[i]];
        ASSERT_TRUE(sorted[i] == e || (std::isnan(e) && std::isnan(sorted[i])))
            << c.name << " at " << i;
      }
    }
  }
  detail::set_thread_count(0);
}

TEST(Sort, ManyRowsAndStridedRowsSortLikeOneRow) {
  // Rows of a matrix sorted along either axis equal the rows sorted one by one.
  std::mt19937 g(5);
  const int R = 3, C = 70000;
  std::vector<float> v(R * C);
  for (auto& x : v) x = static_cast<float>(g() % 5000) - 2500.0f;
  array m = array(v.begin(), Shape{R, C});
  array rows = argsort(m, 1);
  array cols = argsort(transpose(m), 0);  // strided rows, written along axis 0
  for (int r = 0; r < R; ++r) {
    array one = argsort(slice(m, {r, 0}, {r + 1, C}), 1);
    EXPECT_EQ(values(one), values(slice(rows, {r, 0}, {r + 1, C}))) << r;
    EXPECT_EQ(values(one), values(reshape(slice(cols, {0, r}, {C, r + 1}), {1, C}))) << r;
  }
}

}  // namespace
}  // namespace tensor
