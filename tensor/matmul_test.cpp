// Dense products against float64 references, numpy's shape rules, and batch invariance.
#include "tensor/matmul.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

#include "tensor/allocator.h"
#include "tensor/test_util.h"

namespace tensor {
namespace {

using testing::values;

array randn(Shape shape, uint32_t seed, Dtype dt = float32) {
  size_t n = 1;
  for (int d : shape) n *= static_cast<size_t>(d);
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return astype(array(v, shape), dt);
}

std::vector<uint32_t> f32_bits(array a) {
  std::vector<uint32_t> out;
  for (double d : values(a)) out.push_back(std::bit_cast<uint32_t>(static_cast<float>(d)));
  return out;
}

// Reference over [B, M, K] x [B, K, N] (already broadcast, row-major values).
std::vector<double> ref_bmm(const std::vector<double>& a, const std::vector<double>& b, int B,
                            int M, int N, int K) {
  std::vector<double> y(static_cast<size_t>(B) * M * N, 0.0);
  for (int i = 0; i < B; ++i)
    for (int m = 0; m < M; ++m)
      for (int n = 0; n < N; ++n) {
        double s = 0;
        for (int k = 0; k < K; ++k) s += a[(i * M + m) * K + k] * b[(i * K + k) * N + n];
        y[(i * M + m) * N + n] = s;
      }
  return y;
}

void expect_near(const std::vector<double>& got, const std::vector<double>& ref, double tol) {
  ASSERT_EQ(got.size(), ref.size());
  for (size_t i = 0; i < ref.size(); ++i) {
    ASSERT_NEAR(got[i], ref[i], tol * (1 + std::fabs(ref[i]))) << "at " << i;
  }
}

TEST(Matmul, MatchesReferenceOverDtypesAndShapes) {
  struct Case {
    Shape a, b;
    int B, M, N, K;
  };
  // K values off the 8-lane width exercise the zero-padded tail.
  std::vector<Case> cases{{{5, 13}, {13, 7}, 1, 5, 7, 13},
                          {{2, 9, 20}, {20, 11}, 2, 9, 11, 20},
                          {{1, 40, 3}, {3, 3, 2}, 3, 40, 2, 3}};
  for (Dtype dt : {float32, bfloat16, float16, float64}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(dtype_name(dt));
      array a = randn(c.a, 1, dt), b = randn(c.b, 2, dt);
      array y = matmul(a, b);
      EXPECT_EQ(y.dtype(), dt);
      Shape ab(c.a.begin(), c.a.end() - 2), bb(c.b.begin(), c.b.end() - 2);
      Shape bs = broadcast_shapes(ab, bb);
      Shape as = bs, bsh = bs;
      as.insert(as.end(), {c.M, c.K});
      bsh.insert(bsh.end(), {c.K, c.N});
      auto ref =
          ref_bmm(values(broadcast_to(a, as)), values(broadcast_to(b, bsh)), c.B, c.M, c.N, c.K);
      double tol = dt == float32 ? 1e-5 : dt == float64 ? 1e-12 : 2e-2;
      expect_near(values(y), ref, tol);
    }
  }
}

TEST(Matmul, VectorsAndTransposedViews) {
  array a = randn({6}, 3), m = randn({6, 4}, 4);
  array y = matmul(a, m);
  EXPECT_EQ(y.shape(), (Shape{4}));
  expect_near(values(y), ref_bmm(values(a), values(m), 1, 1, 4, 6), 1e-5);
  array z = matmul(m, randn({4}, 5));
  EXPECT_EQ(z.shape(), (Shape{6}));
  // x . W^T with W [N, K] row-major: the view is read in place.
  array w = randn({10, 6}, 6);
  array x = randn({3, 6}, 7);
  array p = matmul(x, transpose(w));
  expect_near(values(p), ref_bmm(values(x), values(contiguous(transpose(w))), 1, 3, 10, 6), 1e-5);
  EXPECT_THROW(matmul(randn({2, 3}, 1), randn({4, 2}, 1)), std::invalid_argument);
  EXPECT_THROW(matmul(array({1, 2}, {1, 2}), array({1, 2}, {2, 1})), std::invalid_argument);
}

TEST(Matmul, AddmmAndGatherMm) {
  array a = randn({4, 9}, 8), b = randn({9, 5}, 9), c = randn({5}, 10);
  auto p = ref_bmm(values(a), values(b), 1, 4, 5, 9);
  auto cv = values(c);
  std::vector<double> ref(p.size());
  for (int m = 0; m < 4; ++m)
    for (int n = 0; n < 5; ++n) ref[m * 5 + n] = 0.5 * p[m * 5 + n] + 2.0 * cv[n];
  expect_near(values(addmm(c, a, b, 0.5f, 2.0f)), ref, 1e-5);

  array as = randn({3, 2, 9}, 11), bs = randn({4, 9, 5}, 12);
  array li({2u, 0u, 2u}, {3}), ri({3u, 3u, 1u}, {3});
  array g = gather_mm(as, bs, li, ri);
  ASSERT_EQ(g.shape(), (Shape{3, 2, 5}));
  auto gv = f32_bits(g);
  uint32_t l[] = {2, 0, 2}, r[] = {3, 3, 1};
  for (int i = 0; i < 3; ++i) {
    array ai = slice(as, {int(l[i]), 0, 0}, {int(l[i]) + 1, 2, 9});
    array bi = slice(bs, {int(r[i]), 0, 0}, {int(r[i]) + 1, 9, 5});
    auto one = f32_bits(matmul(ai, bi));
    for (int j = 0; j < 10; ++j) ASSERT_EQ(gv[i * 10 + j], one[j]);
  }
  EXPECT_THROW(gather_mm(as, bs, li, array({9u}, {1})).eval(), std::out_of_range);
}

// Empty inner or outer dimensions give zeros or empty results, never reads. An empty inner
// dimension sums nothing, so the output is zeros (plus the bias in addmm) at any row count, also
// when the output's memory comes back from the cache holding a previous product's infinities.
TEST(Matmul, EmptyDimensions) {
  const int N = 20;
  const array bias = astype(array(std::vector<float>(N, 1.5f), {N}), float32);
  for (int M : {3, 8, 9, 33}) {
    for (bool with_bias : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "M " << M << (with_bias ? " addmm" : " matmul"));
      {
        array stale = matmul(full({M, 1}, INFINITY), full({1, N}, 1.0f));
        stale.eval();
      }
      const array a = zeros({M, 0}), b = zeros({0, N});
      const array y = with_bias ? addmm(bias, a, b, 1.0f, 2.0f) : matmul(a, b);
      EXPECT_EQ(values(y), std::vector<double>(static_cast<size_t>(M) * N, with_bias ? 3.0 : 0.0));
    }
  }
  EXPECT_EQ(matmul(zeros({0, 5}), zeros({5, 4})).shape(), (Shape{0, 4}));
  EXPECT_EQ(values(matmul(zeros({0, 5}), zeros({5, 4}))).size(), 0u);
}

TEST(Matmul, BatchInvariant) {
  // The wider K spans more than one K block of the prefill tiles; the widest more than one of
  // the packed product's superblocks (their sums carried over in a buffer of the whole output).
  for (int K : {200, 1100, 9000}) {
    SCOPED_TRACE(K);
    const int N = 37, R = 512;
    array xall = randn({R, K}, 13);
    array w = randn({N, K}, 14);
    std::vector<uint32_t> full;
    {
      detail::set_thread_count(15);
      full = f32_bits(matmul(xall, transpose(w)));
    }
    for (int threads : {1, 4, 15}) {
      detail::set_thread_count(threads);
      for (int M : {1, 7, 64, 512}) {
        int start = M == R ? 0 : (M * 53) % (R - M);
        auto got = f32_bits(matmul(slice(xall, {start, 0}, {start + M, K}), transpose(w)));
        for (int m = 0; m < M; ++m)
          for (int n = 0; n < N; ++n) {
            ASSERT_EQ(got[m * N + n], full[(start + m) * N + n])
                << "threads " << threads << " M " << M;
          }
      }
    }
  }
  // So many rows that each job of the packed product packs its own rows of x.
  {
    const int R = 17000, K = 40, N = 5;
    array xall = randn({R, K}, 15);
    array w = randn({N, K}, 16);
    detail::set_thread_count(4);
    auto got = f32_bits(matmul(xall, transpose(w)));
    for (int r : {0, 5, 8191, R - 1}) {
      auto one = f32_bits(matmul(slice(xall, {r, 0}, {r + 1, K}), transpose(w)));
      for (int n = 0; n < N; ++n) ASSERT_EQ(got[r * N + n], one[n]) << "row " << r;
    }
  }
  detail::set_thread_count(0);
}

// Half-precision and f32 weights read in place: with more than eight rows they go through
// panels converted once per block, and every row still has the bits of its one-row call, at any
// thread count, for weights transposed (x . W^T, the linear layers) or not, x read in place or
// through a transposed view (x^T . g, the weight gradients), weight rows that fill no whole
// panel, and K that fills no whole lane block, spans several K blocks or is empty.
TEST(Matmul, InPlaceWeightsManyRowsMatchOneRow) {
  struct Case {
    int K, N;
    Dtype dt;
  };
  const Case cases[] = {{1100, 37, bfloat16}, {200, 50, float16}, {1100, 26, float32},
                        {61, 29, bfloat16},   {64, 7, float32},   {13, 40, float32},
                        {0, 37, float32},     {0, 29, bfloat16}};
  const int R = 80;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "K " << c.K << " N " << c.N << " " << dtype_name(c.dt));
    const int K = c.K, N = c.N;
    array xrows = randn({R, K}, 31, c.dt);
    array w = randn({N, K}, 32, c.dt);
    array wkn = contiguous(transpose(w));  // [K, N]: columns strided, the converted path
    const array xcols = transpose(contiguous(transpose(xrows)));  // rows strided
    for (int layout = 0; layout < 4; ++layout) {
      const array& xall = layout < 2 ? xrows : xcols;
      const array b = layout % 2 == 0 ? transpose(w) : wkn;
      std::vector<std::vector<uint32_t>> one(R);
      detail::set_thread_count(4);
      for (int r = 0; r < R; ++r) one[r] = f32_bits(matmul(slice(xall, {r, 0}, {r + 1, K}), b));
      for (int threads : {1, 15}) {
        detail::set_thread_count(threads);
        for (int M : {9, 16, 33, 64, 80}) {
          const int start = M == R ? 0 : (M * 7) % (R - M);
          auto got = f32_bits(matmul(slice(xall, {start, 0}, {start + M, K}), b));
          for (int m = 0; m < M; ++m) {
            const std::vector<uint32_t> row(got.begin() + m * N, got.begin() + (m + 1) * N);
            ASSERT_EQ(row, one[start + m])
                << "layout " << layout << " threads " << threads << " M " << M << " row " << m;
          }
        }
      }
    }
  }
  detail::set_thread_count(0);
}

// Every row of an f32, bf16 or f16 product has the bits of its one-row call at any number of
// rows and threads, for weights stored [N, K] (read as x . W^T) and [K, N], and no call holds an
// f32 copy of the whole weight matrix: the call's peak over what was live before stays within
// its output and the f32 copies of x and of the result.
TEST(Matmul, RowsMatchOneRowCallWithoutWholeWeightCopy) {
  struct Case {
    Dtype dt;
    int K;
  };
  // K: whole lanes (f32 rows read in place), a lane tail, more than one K block.
  const Case cases[] = {{float32, 600}, {bfloat16, 601}, {float16, 520}};
  const int N = 1000, R = 64;
  for (const Case& c : cases) {
    SCOPED_TRACE(dtype_name(c.dt));
    const int K = c.K;
    array xall = randn({R, K}, 41, c.dt);
    array w = randn({N, K}, 42, c.dt);
    array wkn = contiguous(transpose(w));
    eval({xall, w, wkn});
    const size_t whole = static_cast<size_t>(N) * K * sizeof(float);
    std::vector<std::vector<uint32_t>> one(R);
    detail::set_thread_count(1);
    for (int r = 0; r < R; ++r) {
      one[r] = f32_bits(matmul(slice(xall, {r, 0}, {r + 1, K}), transpose(w)));
    }
    for (int layout = 0; layout < 2; ++layout) {
      const array b = layout == 0 ? transpose(w) : wkn;
      for (int threads : {1, 4, 15}) {
        detail::set_thread_count(threads);
        for (int M : {1, 4, 8, 9, 16, 64}) {
          const int start = (M * 7) % (R - M + 1);
          array xs = slice(xall, {start, 0}, {start + M, K});
          xs.eval();
          array y = matmul(xs, b);
          const size_t before = get_active_memory();
          reset_peak_memory();
          y.eval();
          const size_t peak = get_peak_memory() - before;
          // The allocator rounds each of the three blocks up by at most an eighth or 4 KiB.
          const size_t bound =
              (y.nbytes() + static_cast<size_t>(M) * (K + 8 + N) * sizeof(float)) * 9 / 8 +
              3 * 4096;
          EXPECT_LE(peak, bound) << "layout " << layout << " M " << M;
          ASSERT_LT(bound, whole / 2);
          auto got = f32_bits(y);
          for (int m = 0; m < M; ++m) {
            const std::vector<uint32_t> row(got.begin() + m * N, got.begin() + (m + 1) * N);
            ASSERT_EQ(row, one[start + m])
                << "layout " << layout << " threads " << threads << " M " << M << " row " << m;
          }
        }
      }
    }
  }
  detail::set_thread_count(0);
}

}  // namespace
}  // namespace tensor
