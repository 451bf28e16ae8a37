// The low-bit host kernels against plain loops in the kernels' order of additions (bit for bit)
// and against an independent numpy packer and product (within float tolerance).
#include "win-tarvo-server/backend/lowbit_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "testkit/temp_home.h"

namespace mx = ::tensor;

namespace quon {
namespace {

// Float addition is not associative, so the grouping here has to match the kernels' own final
// reduction. Adding the eight lanes left to right could change the last bit and fail the memcmp
// checks.
float pairwise(const float* l) {
  const float a = l[0] + l[4], b = l[1] + l[5], c = l[2] + l[6], d = l[3] + l[7];
  return (a + c) + (b + d);
}

// The formulas of the formats with each row's inputs dealt to eight lanes.
std::vector<float> ref_affine1(const std::vector<float>& x, const std::vector<uint32_t>& w,
                               const std::vector<float>& s, const std::vector<float>& c, int M,
                               int N, int K, int G) {
  // x holds M rows of K inputs, w holds N rows of K/32 words, and s and c hold N rows of K/G
  // entries. The result is M rows of N, so output m, n sits at m * N + n.
  std::vector<float> y(static_cast<size_t>(M) * N);
  const int groups = K / G;
  for (int m = 0; m < M; ++m) {
    for (int n = 0; n < N; ++n) {
      float tot[8] = {};
      for (int g = 0; g < groups; ++g) {
        // The two sums restart for each group because each group has its own scale and bias, while
        // tot carries on across the groups of the row.
        float xsum[8] = {}, xdot[8] = {};
        for (int k = g * G; k < (g + 1) * G; ++k) {
          const float xv = x[m * K + k];
          // Input k is bit k % 32 of word k / 32 in row n; k = 70 is bit 6 of word 2.
          const bool bit = (w[n * (K / 32) + k / 32] >> (k % 32)) & 1u;
          xsum[k % 8] += xv;
          xdot[k % 8] += bit ? xv : 0.0f;
        }
        for (int l = 0; l < 8; ++l) {
          // The bias product is rounded first and the fma then rounds once over the rest. Fusing
          // the other product instead could give a different last bit.
          tot[l] += std::fma(s[n * groups + g], xdot[l], c[n * groups + g] * xsum[l]);
        }
      }
      y[m * N + n] = pairwise(tot);
    }
  }
  return y;
}

// Follows the same lane scheme as ref_affine1, but needs only one sum per lane, since a ternary
// row has no bias and so no use for the plain sum of its inputs.
std::vector<float> ref_ternary(const std::vector<float>& x, const std::vector<uint32_t>& w,
                               const std::vector<float>& s, int M, int N, int K, int G) {
  std::vector<float> y(static_cast<size_t>(M) * N);
  const int groups = K / G;
  for (int m = 0; m < M; ++m) {
    for (int n = 0; n < N; ++n) {
      float tot[8] = {};
      for (int g = 0; g < groups; ++g) {
        float d[8] = {};
        for (int k = g * G; k < (g + 1) * G; ++k) {
          // A word holds 16 codes of two bits, so k = 21 is read from word 1 at bits 10 and 11.
          const uint32_t code = (w[n * (K / 16) + k / 16] >> (2 * (k % 16))) & 3u;
          // The factor is -1, 0 or +1, so the product is exact and the fma rounds just once, like
          // a plain addition or subtraction of x.
          d[k % 8] = std::fma(static_cast<float>(kTernary[code]), x[m * K + k], d[k % 8]);
        }
        // The scale is applied once per group and lane, after the group's sum is complete. Scaling
        // each input separately would round differently.
        for (int l = 0; l < 8; ++l) tot[l] = std::fma(d[l], s[n * groups + g], tot[l]);
      }
      y[m * N + n] = pairwise(tot);
    }
  }
  return y;
}

// The flag picks the format, and with it the words per row and the smallest G allowed. N and K are
// fixed by the test that uses the cases.
struct Case {
  bool ternary;
  int M, G;
};

// Draws advance the caller's generator, so the order of the calls decides the data: moving one
// call changes every buffer drawn after it.
std::vector<float> randn(std::mt19937& rng, size_t n) {
  std::normal_distribution<float> d;
  std::vector<float> v(n);
  for (float& f : v) f = d(rng);
  return v;
}

// Raw generator output fills whole words, so ternary rows also get code 3, the second code for
// zero.
std::vector<uint32_t> words(std::mt19937& rng, size_t n) {
  std::vector<uint32_t> v(n);
  for (uint32_t& u : v) u = rng();
  return v;
}

// Comparing bytes is stricter than ==, since it tells -0.0 from +0.0. The size test comes first so
// that memcmp stays within both buffers.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Each case is compared with the reference loops at both thread settings, then some of its rows
// are recomputed alone. Together these checks pin the rule that an output depends neither on the
// thread count nor on its place in the batch.
TEST(LowbitKernels, ProductsAndDequantisationsEqualPlainLoopsBitForBit) {
  const int N = 13, K = 256;  // 13 rows: a partial tile of rows at the end
  std::vector<Case> cases;
  for (int M : {1, 3, 64}) {
    // Each G divides K = 256, and G = 256 makes the whole row one group. Ternary starts at 16
    // because its words hold 16 inputs, not 32.
    for (int G : {32, 64, 128, 256}) cases.push_back({false, M, G});
    for (int G : {16, 32, 64, 128, 256}) cases.push_back({true, M, G});
  }
  for (int threads : {1, 0}) {  // one thread, then the full pool
    mx::detail::set_thread_count(threads);
    for (const Case& c : cases) {
      SCOPED_TRACE((c.ternary ? "ternary M=" : "affine1 M=") + std::to_string(c.M) +
                   " G=" + std::to_string(c.G) + " threads=" + std::to_string(threads));
      // The seed depends on M and G but not on the thread setting, so both passes see the same
      // inputs and must reproduce the same reference bits.
      std::mt19937 rng(c.M * 131 + c.G);
      const std::vector<float> x = randn(rng, static_cast<size_t>(c.M) * K);
      const std::vector<uint32_t> w =
          words(rng, static_cast<size_t>(N) * K / (c.ternary ? 16 : 32));
      const std::vector<float> s = randn(rng, static_cast<size_t>(N) * K / c.G);
      const std::vector<float> b = randn(rng, s.size());
      // The -1 fill makes an output the kernel never wrote show up as a mismatch.
      std::vector<float> y(static_cast<size_t>(c.M) * N, -1.0f);
      std::vector<float> dq(static_cast<size_t>(N) * K), want_dq(dq.size());
      if (c.ternary) {
        ternary_qmm_host(y.data(), x.data(), w.data(), s.data(), c.M, N, K, c.G);
        EXPECT_TRUE(same_bits(y, ref_ternary(x, w, s, c.M, N, K, c.G)));
        ternary_dequant_host(dq.data(), w.data(), s.data(), N, K, c.G);
        for (int i = 0; i < N * K; ++i) {
          // K is a multiple of 16, so rows start on word boundaries and the flat index finds the
          // word directly. With G = 64, i = 300 is row 1, column 44: word 18, code 12, and scale 1
          // * 4 + 0 = 4.
          const uint32_t code = (w[i / 16] >> (2 * (i % 16))) & 3u;
          want_dq[i] = static_cast<float>(kTernary[code]) * s[(i / K) * (K / c.G) + (i % K) / c.G];
        }
      } else {
        affine1_qmm_host(y.data(), x.data(), w.data(), s.data(), b.data(), c.M, N, K, c.G);
        EXPECT_TRUE(same_bits(y, ref_affine1(x, w, s, b, c.M, N, K, c.G)));
        affine1_dequant_host(dq.data(), w.data(), s.data(), b.data(), N, K, c.G);
        for (int i = 0; i < N * K; ++i) {
          const int at = (i / K) * (K / c.G) + (i % K) / c.G;
          // The bit is 0 or 1, so its product with the scale is exact and only the addition of the
          // bias rounds.
          want_dq[i] = std::fma(static_cast<float>((w[i / 32] >> (i % 32)) & 1u), s[at], b[at]);
        }
      }
      EXPECT_TRUE(same_bits(dq, want_dq));
      // Each row of a batch equals that row alone, wherever it sits.
      for (int m : {0, c.M / 2, c.M - 1}) {
        // At M = 64 the rows tried are 0, 32 and 63; at M = 1 all three are row 0.
        std::vector<float> one(N);
        const float* xm = x.data() + static_cast<size_t>(m) * K;
        if (c.ternary) {
          ternary_qmm_host(one.data(), xm, w.data(), s.data(), 1, N, K, c.G);
        } else {
          affine1_qmm_host(one.data(), xm, w.data(), s.data(), b.data(), 1, N, K, c.G);
        }
        EXPECT_EQ(
            0, std::memcmp(one.data(), y.data() + static_cast<size_t>(m) * N, N * sizeof(float)));
      }
    }
  }
  mx::detail::set_thread_count(0);
}

// Reads exactly n raw elements in host byte order. A missing or short file is reported as a
// failure but does not stop the test, and the unread tail stays zero. Extra bytes at the end go
// unnoticed.
template <typename T>
std::vector<T> load(const std::filesystem::path& p, size_t n) {
  std::vector<T> v(n);
  std::ifstream in(p, std::ios::binary);
  in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(n * sizeof(T)));
  EXPECT_TRUE(in.good()) << p;
  return v;
}

// The script writes inputs, packed weights and expected results to the temporary directory, and
// the kernels run on those files. Products get a tolerance because another order of additions
// rounds differently; dequantised weights involve no sums and must match exactly.
TEST(LowbitKernels, AgreeWithAnIndependentNumpyPackerAndProduct) {
  testkit::TempDir dir;
  const int M = 5, N = 24, K = 512;
  for (int G : {32, 64, 128}) {
    SCOPED_TRACE("G=" + std::to_string(G));
    const std::string cmd =
        "/usr/bin/python3 " +
        (testkit::source_dir() / "win-tarvo-server/backend/testdata/lowbit_reference.py").string() +
        " " + dir.path().string() + " 7 " + std::to_string(M) + " " + std::to_string(N) + " " +
        std::to_string(K) + " " + std::to_string(G);
    // ASSERT ends the test here, since without the script's output every load below would fail
    // too.
    ASSERT_EQ(0, std::system(cmd.c_str())) << cmd;
    const auto x = load<float>(dir.path() / "x.f32", M * K);
    // One scale per group per row: G = 64 gives 24 * 8 = 192.
    const size_t groups = static_cast<size_t>(N) * (K / G);
    std::vector<float> y(M * N), dq(N * K);
    {
      const auto w = load<uint32_t>(dir.path() / "affine1.w.u32", N * K / 32);
      const auto s = load<float>(dir.path() / "affine1.scales.f32", groups);
      const auto b = load<float>(dir.path() / "affine1.biases.f32", groups);
      const auto want = load<float>(dir.path() / "affine1.y.f32", M * N);
      const auto dense = load<float>(dir.path() / "affine1.dense.f32", N * K);
      affine1_qmm_host(y.data(), x.data(), w.data(), s.data(), b.data(), M, N, K, G);
      // The allowance is absolute near zero and relative for large values: 0.001 at want = 0, and
      // 0.051 at want = 50.
      for (int i = 0; i < M * N; ++i) EXPECT_NEAR(y[i], want[i], 1e-3f * (1 + std::fabs(want[i])));
      affine1_dequant_host(dq.data(), w.data(), s.data(), b.data(), N, K, G);
      EXPECT_TRUE(same_bits(dq, dense));
    }
    {
      const auto w = load<uint32_t>(dir.path() / "ternary.w.u32", N * K / 16);
      const auto s = load<float>(dir.path() / "ternary.scales.f32", groups);
      const auto want = load<float>(dir.path() / "ternary.y.f32", M * N);
      const auto dense = load<float>(dir.path() / "ternary.dense.f32", N * K);
      ternary_qmm_host(y.data(), x.data(), w.data(), s.data(), M, N, K, G);
      for (int i = 0; i < M * N; ++i) EXPECT_NEAR(y[i], want[i], 1e-3f * (1 + std::fabs(want[i])));
      ternary_dequant_host(dq.data(), w.data(), s.data(), N, K, G);
      EXPECT_TRUE(same_bits(dq, dense));
    }
  }
}

TEST(LowbitKernels, EdgeCasesOfTheFormats) {
  // affine 1-bit, K 64, G 32: all bits 0 gives the biases times the group sums; all 1 adds
  // the scales times them.
  std::vector<float> x(64);
  // The values cycle from -0.5 to 1.0 in steps of 0.25, which float holds exactly, so the two
  // group sums carry no rounding error.
  for (int i = 0; i < 64; ++i) x[i] = 0.25f * static_cast<float>(i % 7) - 0.5f;
  float sum0 = 0, sum1 = 0;
  for (int i = 0; i < 32; ++i) sum0 += x[i];
  for (int i = 32; i < 64; ++i) sum1 += x[i];
  const std::vector<float> s{2.0f, 3.0f}, b{0.5f, -1.0f};
  float y = 0;
  std::vector<uint32_t> zeros(2, 0u), ones(2, ~0u);
  affine1_qmm_host(&y, x.data(), zeros.data(), s.data(), b.data(), 1, 1, 64, 32);
  EXPECT_NEAR(y, 0.5f * sum0 - 1.0f * sum1, 1e-5);
  affine1_qmm_host(&y, x.data(), ones.data(), s.data(), b.data(), 1, 1, 64, 32);
  // With every bit set a weight is scale + bias: 2 + 0.5 = 2.5 in group 0 and 3 - 1 = 2 in group
  // 1.
  EXPECT_NEAR(y, 2.5f * sum0 + 2.0f * sum1, 1e-5);
  // ternary: code 3 is zero like code 1, code 0 is -1, code 2 is +1.
  std::vector<float> xt(16, 1.0f);
  const float one_scale = 1.0f;
  // All inputs and the scale are 1, so the output is the sum of the 16 decoded weights. 0xFFFFFFF8
  // has code 0 in the lowest pair and code 2 in the next, giving -1 + 1 = 0, with code 3
  // everywhere else.
  for (auto [word, want] : std::vector<std::pair<uint32_t, float>>{{0x55555555u, 0.0f},
                                                                   {0xFFFFFFFFu, 0.0f},
                                                                   {0x00000000u, -16.0f},
                                                                   {0xAAAAAAAAu, 16.0f},
                                                                   {0xFFFFFFFCu, -1.0f},
                                                                   {0xFFFFFFFEu, 1.0f},
                                                                   {0xFFFFFFF8u, 0.0f}}) {
    ternary_qmm_host(&y, xt.data(), &word, &one_scale, 1, 1, 16, 16);
    EXPECT_EQ(y, want) << std::hex << word;
  }
  // dequantisation of K 16 writes nothing.
  std::vector<float> out(16, 7.0f);
  uint32_t w = ~0u;
  // K / G is 16 / 32 = 0, so there is no whole group to expand and the 7s must survive.
  affine1_dequant_host(out.data(), &w, s.data(), b.data(), 1, 16, 32);
  EXPECT_EQ(out, std::vector<float>(16, 7.0f));
}

// The list includes each valid width with the wrong flag. The pointers lead to single values while
// K is 32, so the rejection has to come before any kernel reads them.
TEST(LowbitKernels, DispatcherRejectsOtherFormats) {
  float y = 0, x = 0, s = 0, b = 0;
  uint32_t w = 0;
  for (auto [bits, ternary] : std::vector<std::pair<int, bool>>{
           {0, false}, {2, false}, {9, false}, {1, true}, {4, true}, {0, true}}) {
    try {
      qmm_dispatch(&y, &x, &w, &s, &b, 1, 1, 32, 32, bits, ternary);
      ADD_FAILURE() << bits << " " << ternary;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "qmm_dispatch: unsupported bits/ternary");
    }
  }
}

// An empty result means that fn threw nothing. Exceptions not derived from std::exception pass
// through to the test.
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(LowbitKernels, ArrayDequantisationAndGpuRunnersReportTheirErrors) {
  mx::array w = mx::array(std::vector<uint32_t>{1u, 2u, 3u, 4u, 5u, 6u}, {2, 3}, mx::uint32);
  mx::array s = mx::ones({2, 1}), b = mx::zeros({2, 1});
  EXPECT_EQ(error_of([&] {
              // Three words make K = 96, which 64 does not divide.
              affine1_dequant(w, mx::ones({2, 2}), std::nullopt, 64);
            }),
            "affine1_dequant: K must divide group");
  mx::array d = affine1_dequant(w, mx::ones({2, 3}), std::nullopt, 32);
  EXPECT_EQ(d.shape(), (mx::Shape{2, 96}));
  EXPECT_EQ(d.dtype(), mx::float32);
  // Without biases equals zero biases; bfloat16 scales give bfloat16 rows.
  mx::array sb =
      mx::astype(mx::array({1.5f, -2.0f, 0.25f, 3.0f, 1.0f, -1.0f}, {2, 3}), mx::bfloat16);
  mx::array no_b = affine1_dequant(w, sb, std::nullopt, 32);
  mx::array zero_b = affine1_dequant(w, sb, mx::zeros({2, 3}, mx::bfloat16), 32);
  EXPECT_EQ(no_b.dtype(), mx::bfloat16);
  mx::array nf = mx::astype(no_b, mx::float32), zf = mx::astype(zero_b, mx::float32);
  // The arrays are lazy, so they must be evaluated before data() is read.
  mx::eval({nf, zf});
  ASSERT_EQ(nf.size(), 192u);
  // The comparison covers the sign of zero as well: a clear bit times a negative scale is -0.0,
  // and adding a zero bias makes it +0.0, so the path without biases has to end at +0.0 too.
  EXPECT_EQ(0, std::memcmp(nf.data<float>(), zf.data<float>(), 192 * sizeof(float)));
  EXPECT_EQ(nf.data<float>()[0], 1.5f);  // word 1: bit 0 set
  EXPECT_EQ(nf.data<float>()[1], 0.0f);
  // Index 96 + 64 is row 1, word 2, whose group has scale -1.
  EXPECT_EQ(nf.data<float>()[96 + 32 * 2], 0.0f);  // word 6: bit 0 clear, bit 1 set
  EXPECT_EQ(nf.data<float>()[96 + 32 * 2 + 1], -1.0f);
  // Shapes that disagree with K are refused before the kernel reads them.
  EXPECT_EQ(error_of([&] {
              // 48 divides 96 and the scales fit two groups, so the only fault left is that 48 is
              // not a multiple of 32. rfind with position 0 tests for a prefix.
              affine1_dequant(w, mx::ones({2, 2}), std::nullopt, 48);
            }).rfind("affine1_dequant: group size 48", 0),
            0u);
  EXPECT_EQ(error_of([&] {
              affine1_dequant(w, mx::ones({3, 3}), std::nullopt, 32);
            }).rfind("affine1_dequant: scales is [3, 3]", 0),
            0u);
  EXPECT_EQ(error_of([&] {
              affine1_dequant(w, mx::ones({2, 3}), mx::ones({2, 1}), 32);
            }).rfind("affine1_dequant: biases is [2, 1]", 0),
            0u);
  // GPU runners: K checks first, then the missing kernel compiler.
  mx::array x48 = mx::zeros({1, 48}), x64 = mx::zeros({1, 64}), x40 = mx::zeros({1, 40});
  // K comes from the last dimension of x here: w and s stay the same throughout, and their shapes
  // do not fit x, yet the outcome follows x and G alone.
  EXPECT_EQ(error_of([&] { qmm_dispatch_metal(x48, w, s, b, 32); }),
            "qmm_metal_run: K must divide 32 and group");
  EXPECT_EQ(error_of([&] { qmm_dispatch_metal(x64, w, s, std::nullopt, 64); }),
            "qmm_metal_run: Metal JIT unavailable");
  EXPECT_EQ(error_of([&] { affine1_qmm(x64, w, s, std::nullopt, 48); }),
            "qmm_metal_run: K must divide 32 and group");
  EXPECT_EQ(error_of([&] { qmm_dispatch_metal_ternary(x40, w, s, 16); }),
            "qmm_metal_run_ternary: K must divide 16 and group");
  EXPECT_EQ(error_of([&] { qmm_dispatch_metal_ternary(x64, w, s, 32); }),
            "qmm_metal_run_ternary: Metal JIT unavailable");
  // A scalar w has no last dimension to take the word count from, so the shape lookup itself
  // throws.
  EXPECT_EQ(error_of([&] { affine1_dequant(mx::array(1u), s, std::nullopt, 32); }),
            "SmallVector out of range.");
}

}  // namespace
}  // namespace quon
