// Random draws: determinism for a seed or key, independence from the thread count, the moments
// of uniform/normal/gumbel, and a chi-square test of categorical over 10^5 draws.
#include <gtest/gtest.h>

#include <cmath>

#include "tensor/test_util.h"

namespace tensor {
namespace {

using testing::bytes_of;
using testing::values;

TEST(Random, SameSeedSameDraws) {
  random::seed(42);
  auto a = bytes_of(random::uniform({1000}));
  auto b = bytes_of(random::normal({1000}));
  random::seed(42);
  EXPECT_EQ(bytes_of(random::uniform({1000})), a);
  EXPECT_EQ(bytes_of(random::normal({1000})), b);
  // Successive draws from the global key differ.
  EXPECT_NE(bytes_of(random::uniform({1000})), a);
  array k = random::key(7);
  EXPECT_EQ(bytes_of(random::bits({33}, k)), bytes_of(random::bits({33}, k)));
  EXPECT_NE(bytes_of(random::bits({33}, k)), bytes_of(random::bits({33}, random::key(8))));
}

TEST(Random, BitsAreThreefry2x32) {
  // Published answer for key (0, 0), counter (0, 0): first word 0x6b200159.
  array b = random::bits({9}, array({0u, 0u}));
  EXPECT_EQ(values(b)[0], static_cast<double>(0x6b200159u));
}

TEST(Random, SplitGivesDistinctReproducibleKeys) {
  array k = random::key(1);
  array ks = random::split(k, 3);
  EXPECT_EQ(ks.shape(), (Shape{3, 2}));
  EXPECT_EQ(ks.dtype(), uint32);
  auto v = values(ks);
  EXPECT_NE(v[0], v[2]);
  EXPECT_NE(v[2], v[4]);
  auto [a, b] = random::split(k);
  EXPECT_EQ(values(a), (std::vector<double>{v[0], v[1]}));
  EXPECT_EQ(values(b), (std::vector<double>{v[2], v[3]}));
  EXPECT_NE(bytes_of(random::uniform({8}, a)), bytes_of(random::uniform({8}, b)));
  EXPECT_THROW(random::uniform({2}, array({1, 2, 3})), std::invalid_argument);
}

TEST(Random, MomentsOfTheDistributions) {
  array k = random::key(123);
  const int n = 100000;
  auto u = values(random::uniform({n}, k));
  double mu = 0, mn = 1, mx = 0;
  for (double x : u) {
    mu += x;
    mn = std::min(mn, x);
    mx = std::max(mx, x);
  }
  mu /= n;
  EXPECT_NEAR(mu, 0.5, 0.005);
  EXPECT_GE(mn, 0.0);
  EXPECT_LT(mx, 1.0);
  auto r = values(random::uniform(array(-2.0f), array(3.0f), {n}, float32, k));
  for (double x : r) ASSERT_TRUE(x >= -2.0 && x < 3.0);
  EXPECT_EQ(values(random::uniform(-2.0f, 3.0f, {n}, float32, k)), r);

  auto z = values(random::normal({n}, k));
  double m = 0, v = 0;
  for (double x : z) m += x;
  m /= n;
  for (double x : z) v += (x - m) * (x - m);
  v /= n;
  EXPECT_NEAR(m, 0.0, 0.02);
  EXPECT_NEAR(v, 1.0, 0.02);
  auto zs = values(random::normal({n}, 5.0f, 2.0f, k));
  double ms = 0;
  for (double x : zs) ms += x;
  EXPECT_NEAR(ms / n, 5.0, 0.04);
  EXPECT_EQ(random::normal({4}, bfloat16).dtype(), bfloat16);

  auto g = values(random::gumbel({n}, float32, k));
  double mg = 0;
  for (double x : g) {
    ASSERT_TRUE(std::isfinite(x));
    mg += x;
  }
  EXPECT_NEAR(mg / n, 0.5772156649, 0.02);
}

TEST(Random, CategoricalPassesChiSquare) {
  // Fixed logits, one of them -inf: it must never be drawn, the rest follow softmax.
  std::vector<float> logits = {0.0f, 1.0f, -INFINITY, 2.0f, 0.5f, -1.0f};
  const int n = 100000;
  array d = random::categorical(array(logits.begin(), Shape{6}), -1, n, random::key(2024));
  EXPECT_EQ(d.shape(), (Shape{n}));
  EXPECT_EQ(d.dtype(), uint32);
  std::vector<int> count(6, 0);
  for (double x : values(d)) ++count[static_cast<int>(x)];
  EXPECT_EQ(count[2], 0);
  double z = 0;
  for (float l : logits) z += std::exp(static_cast<double>(l));
  double chi2 = 0;
  for (int i = 0; i < 6; ++i) {
    if (i == 2) continue;
    double e = n * std::exp(static_cast<double>(logits[i])) / z;
    chi2 += (count[i] - e) * (count[i] - e) / e;
  }
  // 4 degrees of freedom: p = 0.001 at 18.47.
  EXPECT_LT(chi2, 18.47);

  // The same key gives the same draws, whatever the thread count.
  auto a = bytes_of(d);
  detail::set_thread_count(2);
  auto b = bytes_of(random::categorical(array(logits.begin(), Shape{6}), -1, n, random::key(2024)));
  detail::set_thread_count(0);
  EXPECT_EQ(a, b);
}

TEST(Random, CategoricalOverRowsAndAxes) {
  // Rows with one finite logit always draw it, along either axis.
  const float ninf = -INFINITY;
  array l = array({ninf, 3.0f, ninf, 0.0f, ninf, ninf}, {2, 3});
  EXPECT_EQ(values(random::categorical(l)), (std::vector<double>{1, 0}));
  array lt = transpose(l);  // [3, 2], categories along axis 0
  EXPECT_EQ(values(random::categorical(lt, 0)), (std::vector<double>{1, 0}));
  // A vocabulary-sized row spans several column chunks.
  std::vector<float> big(152064, ninf);
  big[150001] = 0.0f;
  EXPECT_EQ(random::categorical(array(big.begin(), Shape{152064})).item<uint32_t>(), 150001u);
  EXPECT_THROW(random::categorical(zeros({2, 0})), std::invalid_argument);
}

TEST(Random, CategoricalIsTheArgmaxOfLogitsPlusGumbelNoise) {
  // Draw d of a row uses noise words d*n + j, the words of gumbel({draws, n}) row d, so the
  // draws equal argmax(logits + gumbel) exactly; this holds also where whole groups of
  // hopeless logits are skipped (a wide spread, as in a language model's vocabulary).
  const int n = 152064, draws = 6;
  array k = random::key(77);
  array wide = multiply(random::normal({n}, k), array(9.0f));
  array spiky = where(less(random::uniform({n}, random::key(3)), array(0.001f)),
                      array(30.0f), random::normal({n}, random::key(4)));
  std::vector<float> steps(n);
  for (int i = 0; i < n; ++i) steps[i] = static_cast<float>((i * 37) % 101) - 100.0f;
  steps[n - 1] = NAN;
  steps[5] = -INFINITY;
  for (array logits : {wide, spiky, array(steps.begin(), Shape{n})}) {
    // NaN logits are never drawn: as -inf for the reference.
    array clean = where(isnan(logits), array(-INFINITY), logits);
    array want = argmax(add(clean, random::gumbel({draws, n}, float32, k)), -1);
    for (int threads : {1, 15}) {
      detail::set_thread_count(threads);
      EXPECT_EQ(values(random::categorical(logits, -1, draws, k)), values(want)) << threads;
    }
  }
  detail::set_thread_count(0);
}

TEST(Random, NoiseAtTheTopOfTheRangeStaysFinite) {
  // Under key 461801, word 1 has its top 24 bits all set: the largest uniform, which must
  // stay below one so that its Gumbel value is finite and a near-impossible category is not
  // drawn.
  array k = random::key(461801);
  for (double g : values(random::gumbel({8}, float32, k))) EXPECT_TRUE(std::isfinite(g)) << g;
  std::vector<float> logits(8, 0.0f);
  logits[1] = -1000.0f;
  EXPECT_NE(random::categorical(array(logits.begin(), Shape{8}), -1, k).item<uint32_t>(), 1u);
}

}  // namespace
}  // namespace tensor
