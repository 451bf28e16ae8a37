// Quantisation against the numpy fixtures, quantised products against float64 references,
// batch and thread invariance, gathered products, offload hooks and the row-gather rewrite.
#include "tensor/quantized.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>

#include "tensor/detail/qmm.h"
#include "tensor/offload.h"
#include "tensor/test_util.h"
#include "tensor/thread_pool.h"
#include "tensor/transforms.h"

namespace tensor {
namespace {

using testing::fixture;
using testing::values;

std::vector<float> randn(size_t n, uint32_t seed, float scale = 1.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, scale);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

std::vector<uint32_t> words_of(array a) {
  array c = contiguous(a);
  c.eval();
  const uint32_t* p = c.data<uint32_t>();
  return std::vector<uint32_t>(p, p + c.size());
}

std::vector<uint32_t> f32_bits(array a) {
  std::vector<double> v = values(a);
  std::vector<uint32_t> out;
  for (double d : v) out.push_back(std::bit_cast<uint32_t>(static_cast<float>(d)));
  return out;
}

std::vector<float> floats(const nlohmann::json& j) { return j.get<std::vector<float>>(); }

array vec(const std::vector<float>& v) { return array(v, {static_cast<int32_t>(v.size())}); }

struct ThreadCount {
  explicit ThreadCount(int t) { detail::set_thread_count(t); }
  ~ThreadCount() { detail::set_thread_count(0); }
};

TEST(Quantize, MatchesNumpyFixtures) {
  auto fx = fixture("quant.json");
  int seen = 0;
  for (const auto& c : fx["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    Dtype dt = testing::dtype_named(c["dtype"]);
    Shape shape = c["shape"].get<Shape>();
    int g = c["group"], b = c["bits"];
    array w = astype(array(floats(c["w"]), shape), dt);
    auto q = quantize(w, g, b);
    EXPECT_EQ(q[0].dtype(), uint32);
    EXPECT_EQ(q[1].dtype(), dt);
    EXPECT_EQ(q[0].shape(-1), shape[1] * b / 32);
    EXPECT_EQ(words_of(q[0]), c["words"].get<std::vector<uint32_t>>());
    EXPECT_EQ(f32_bits(q[1]), f32_bits(vec(floats(c["scales"]))));
    EXPECT_EQ(f32_bits(q[2]), f32_bits(vec(floats(c["biases"]))));
    ++seen;
  }
  EXPECT_EQ(seen, 7 * 3 + 4 + 2);
}

TEST(Dequantize, MatchesNumpyFixtures) {
  auto fx = fixture("quant.json");
  for (const auto& c : fx["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    Dtype dt = testing::dtype_named(c["dtype"]);
    Shape shape = c["shape"].get<Shape>();
    int g = c["group"], b = c["bits"];
    Shape ws{shape[0], shape[1] * b / 32}, ss{shape[0], shape[1] / g};
    array w(c["words"].get<std::vector<uint32_t>>(), ws);
    array s = astype(array(floats(c["scales"]), ss), dt);
    array bi = astype(array(floats(c["biases"]), ss), dt);
    array d = dequantize(w, s, bi, g, b);
    EXPECT_EQ(d.dtype(), dt);
    EXPECT_EQ(f32_bits(d), f32_bits(vec(floats(c["deq"]))));
    // Absent biases are zeros.
    array d0 = dequantize(w, s, std::nullopt, g, b);
    array ref0 = dequantize(w, s, astype(zeros(ss), dt), g, b);
    EXPECT_EQ(f32_bits(d0), f32_bits(ref0));
  }
}

TEST(Quantize, RejectsBadArguments) {
  array w = zeros({4, 64});
  EXPECT_THROW(quantize(w, 64, 7), std::invalid_argument);
  EXPECT_THROW(quantize(w, 48, 4), std::invalid_argument);
  EXPECT_THROW(quantize(zeros({4, 96}), 64, 4), std::invalid_argument);
  try {
    quantize(w, 64, 4, "mxfp4");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("Invalid quantization mode"), std::string::npos);
  }
  auto q = quantize(w, 64, 4);
  EXPECT_THROW(quantized_matmul(zeros({2, 32}), q[0], q[1], q[2]), std::invalid_argument);
}

// x . W^T (transpose) or x . W in float64 from our dequantised weights.
std::vector<double> reference(const std::vector<double>& x, const std::vector<double>& w, int M,
                              int N, int K, bool transpose) {
  std::vector<double> y(static_cast<size_t>(M) * N, 0.0);
  for (int m = 0; m < M; ++m)
    for (int n = 0; n < N; ++n) {
      double s = 0;
      for (int k = 0; k < K; ++k) s += x[m * K + k] * (transpose ? w[n * K + k] : w[k * N + n]);
      y[m * N + n] = s;
    }
  return y;
}

TEST(QuantizedMatmul, MatchesDequantizedProduct) {
  const int M = 5;
  for (int b : {1, 2, 3, 4, 5, 6, 8}) {
    for (int g : {32, 64, 128}) {
      for (Dtype dt : {float32, bfloat16, float16}) {
        for (bool t : {true, false}) {
          SCOPED_TRACE(::testing::Message() << "bits " << b << " group " << g << " "
                                            << dtype_name(dt) << " transpose " << t);
          int K = 256, N = 24 + (t ? 5 : 0) * 0;
          if (!t) N = 128;  // quantised along N when not transposed
          Shape wshape = t ? Shape{N, K} : Shape{K, N};
          array wf = astype(array(randn(static_cast<size_t>(N) * K, b * 100 + g), wshape), dt);
          auto q = quantize(wf, g, b);
          array deq = dequantize(q[0], q[1], q[2], g, b, "affine", float32);
          array x = astype(array(randn(static_cast<size_t>(M) * K, 7 + b), {M, K}), dt);
          array y = quantized_matmul(x, q[0], q[1], q[2], t, g, b);
          EXPECT_EQ(y.dtype(), dt);
          ASSERT_EQ(y.shape(), (Shape{M, N}));
          auto ref = reference(values(x), values(deq), M, N, K, t);
          auto got = values(y);
          double tol = dt == float32 ? 1e-4 : 2e-2;
          for (size_t i = 0; i < ref.size(); ++i) {
            ASSERT_NEAR(got[i], ref[i], tol * (1 + std::fabs(ref[i]))) << "at " << i;
          }
        }
      }
    }
  }
}

// Scales or biases given as strided views (columns of a wider array) give the same bits as
// contiguous ones, transposed or not, and through gather_qmm.
TEST(QuantizedMatmul, StridedScalesAndBiases) {
  const int K = 128, N = 64, G = 32, M = 3;
  for (bool t : {true, false}) {
    Shape wshape = t ? Shape{N, K} : Shape{K, N};
    auto q = quantize(array(randn(N * K, 91), wshape), G, 4);
    const int rows = q[1].shape(0), ng = q[1].shape(1);
    // The same values as columns [0, ng) of a [rows, 2 ng] array.
    auto strided = [&](const array& a) {
      array wide = concatenate({a, a * 3.0f}, 1);
      wide.eval();
      return slice(wide, {0, 0}, {rows, ng});
    };
    array x = array(randn(M * K, 92), {M, K});
    auto want = f32_bits(quantized_matmul(x, q[0], q[1], q[2], t, G, 4));
    array w3 = reshape(q[0], {1, q[0].shape(0), q[0].shape(1)});
    array x3 = reshape(x, {1, M, K});
    auto want_g =
        f32_bits(gather_qmm(x3, w3, reshape(q[1], {1, rows, ng}), reshape(q[2], {1, rows, ng}),
                            std::nullopt, std::nullopt, t, G, 4));
    const std::pair<bool, bool> cases[] = {{false, true}, {true, false}, {true, true}};
    for (auto [ss, sb] : cases) {
      SCOPED_TRACE(::testing::Message()
                   << "transpose " << t << " strided scales " << ss << " strided biases " << sb);
      array sc = ss ? strided(q[1]) : q[1];
      array bi = sb ? strided(q[2]) : q[2];
      EXPECT_EQ(f32_bits(quantized_matmul(x, q[0], sc, bi, t, G, 4)), want);
      EXPECT_EQ(f32_bits(gather_qmm(x3, w3, reshape(sc, {1, rows, ng}), reshape(bi, {1, rows, ng}),
                                    std::nullopt, std::nullopt, t, G, 4)),
                want_g);
    }
  }
}

TEST(QuantizedMatmul, BatchDimsAndStridedInput) {
  int K = 128, N = 16;
  auto q = quantize(array(randn(N * K, 3), {N, K}), 64, 4);
  // x [2, 3, K] read through a transpose of [K, 3] per batch.
  array xt = array(randn(2 * K * 3, 4), {2, K, 3});
  array x = swapaxes(xt, 1, 2);
  array y = quantized_matmul(x, q[0], q[1], std::nullopt, true, 64, 4);
  ASSERT_EQ(y.shape(), (Shape{2, 3, N}));
  array deq = dequantize(q[0], q[1], std::nullopt, 64, 4);
  auto xv = values(x);
  auto ref = reference(xv, values(deq), 6, N, K, true);
  auto got = values(y);
  for (size_t i = 0; i < ref.size(); ++i)
    EXPECT_NEAR(got[i], ref[i], 1e-4 * (1 + std::fabs(ref[i])));
}

// bf16 and f16 activations are read in place and the outputs written in their dtype by the
// threads that compute them: the same bits as widening x to f32 first and rounding the f32
// product, for decode and prefill sizes, exact and int8.
TEST(QuantizedMatmul, HalfActivationsMatchTheRoundedF32Product) {
  const int K = 256, N = 300;
  // (bits, group): the int8 setting reads x in place for 1-, 2- and 4-bit codes, through an f32
  // copy for the others.
  const std::pair<int, int> formats[] = {{4, 64}, {1, 32}, {2, 128}, {8, 64}};
  for (auto [b, g] : formats) {
    auto q = quantize(array(randn(N * K, 81), {N, K}), g, b);
    for (bool i8 : {false, true}) {
      const bool was = set_qmm_int8_activations(i8);
      for (Dtype dt : {bfloat16, float16}) {
        for (int M : {1, 3, 20}) {
          SCOPED_TRACE(::testing::Message() << dtype_name(dt) << " M " << M << " int8 " << i8
                                            << " bits " << b << " group " << g);
          array x = astype(array(randn(static_cast<size_t>(M) * K, 82), {M, K}), dt);
          array got = quantized_matmul(x, q[0], q[1], q[2], true, g, b);
          ASSERT_EQ(got.dtype(), dt);
          array want =
              astype(quantized_matmul(astype(x, float32), q[0], q[1], q[2], true, g, b), dt);
          EXPECT_EQ(f32_bits(astype(got, float32)), f32_bits(astype(want, float32)));
        }
      }
      set_qmm_int8_activations(was);
    }
  }
}

// Row r of a product is the same bits whatever the number of rows in the call, the row's
// position and the thread count.
TEST(QuantizedMatmul, BatchInvariant) {
  // N leaves a partial block of rows; M covers each register blocking of the decode kernels and
  // a partial tile of the prefill ones; the wider K spans more than one K block of the prefill
  // tiles (the last one partial); the groups come in each size the prefill tiles unroll, and in
  // a number that is no multiple of 8; the model-sized rows are enough for decode calls to split
  // the rows among threads.
  struct Case {
    int K, G, N;
    std::vector<int> bits;
  };
  const Case cases[] = {{256, 64, 44, {1, 2, 3, 4, 5, 6, 8}},
                        {1120, 32, 44, {3, 4}},
                        {4096, 64, 300, {4, 8}},
                        {640, 128, 20, {4}}};
  const int R = 512;
  for (const Case& c : cases) {
    const int K = c.K, G = c.G, N = c.N;
    array xall = array(randn(static_cast<size_t>(R) * K, 11), {R, K});
    for (int b : c.bits) {
      SCOPED_TRACE(::testing::Message() << "K " << K << " bits " << b);
      auto q = quantize(array(randn(N * K, 12 + b), {N, K}), G, b);
      std::vector<uint32_t> full;
      {
        ThreadCount tc(15);
        full = f32_bits(quantized_matmul(xall, q[0], q[1], q[2], true, G, b));
      }
      for (int threads : {1, 4, 15}) {
        ThreadCount tc(threads);
        for (int M : {1, 2, 3, 7, 9, 13, 16, 17, 64, 512}) {
          int start = (M == R) ? 0 : (M * 37) % (R - M);
          array xs = slice(xall, {start, 0}, {start + M, K});
          auto got = f32_bits(quantized_matmul(xs, q[0], q[1], q[2], true, G, b));
          for (int m = 0; m < M; ++m)
            for (int n = 0; n < N; ++n) {
              ASSERT_EQ(got[m * N + n], full[(start + m) * N + n])
                  << "threads " << threads << " M " << M << " row " << m;
            }
        }
      }
    }
  }
}

TEST(GatherQmm, SortedUnsortedAndLoopAgree) {
  const int E = 4, N = 24, K = 128;
  auto q = quantize(array(randn(E * N * K, 21), {E, N, K}), 64, 4);
  const int T = 9;
  array x = array(randn(T * K, 22), {T, 1, K});
  std::vector<uint32_t> experts{2, 0, 2, 3, 1, 0, 2, 3, 1};
  array rhs(experts, {T});
  array y = gather_qmm(x, q[0], q[1], q[2], std::nullopt, rhs, true, 64, 4);
  ASSERT_EQ(y.shape(), (Shape{T, 1, N}));
  auto got = f32_bits(y);
  // Per-expert loop.
  for (int i = 0; i < T; ++i) {
    int e = experts[i];
    array wi = slice(q[0], {e, 0, 0}, {e + 1, N, q[0].shape(2)});
    array si = slice(q[1], {e, 0, 0}, {e + 1, N, q[1].shape(2)});
    array bi = slice(q[2], {e, 0, 0}, {e + 1, N, q[2].shape(2)});
    array xi = slice(x, {i, 0, 0}, {i + 1, 1, K});
    auto ref =
        f32_bits(quantized_matmul(xi, squeeze(wi, 0), squeeze(si, 0), squeeze(bi, 0), true, 64, 4));
    for (int n = 0; n < N; ++n) ASSERT_EQ(got[i * N + n], ref[n]) << i;
  }
  // Sorted order (rows permuted with their experts) gives the same rows.
  std::vector<int> order{1, 5, 4, 8, 0, 2, 6, 3, 7};
  std::vector<uint32_t> sorted_e;
  std::vector<float> xs;
  auto xv = values(x);
  for (int i : order) {
    sorted_e.push_back(experts[i]);
    for (int k = 0; k < K; ++k) xs.push_back(static_cast<float>(xv[i * K + k]));
  }
  array ys = gather_qmm(array(xs, {T, 1, K}), q[0], q[1], q[2], std::nullopt, array(sorted_e, {T}),
                        true, 64, 4, "affine", true);
  auto gs = f32_bits(ys);
  for (int j = 0; j < T; ++j)
    for (int n = 0; n < N; ++n) ASSERT_EQ(gs[j * N + n], got[order[j] * N + n]);
  // lhs indices pick x rows.
  array y2 =
      gather_qmm(x, q[0], q[1], q[2], array({3u, 3u}, {2}), array({1u, 2u}, {2}), true, 64, 4);
  auto g2 = f32_bits(y2);
  auto r1 = f32_bits(gather_qmm(slice(x, {3, 0, 0}, {4, 1, K}), q[0], q[1], q[2], std::nullopt,
                                array({1u}, {1}), true, 64, 4));
  for (int n = 0; n < N; ++n) EXPECT_EQ(g2[n], r1[n]);
  EXPECT_THROW(gather_qmm(x, q[0], q[1], q[2], std::nullopt, array({7u}, {1}), true, 64, 4).eval(),
               std::out_of_range);
}

// A decode step's experts: one row of x against the top experts (the gate and up projections,
// lhs all pointing at that row) and a row of its own per expert (the down projection), in one
// parallel section. Every output keeps the bits of its expert's own product, in both activation
// settings, at one and many threads, with and without biases, for more experts than one section
// takes.
TEST(GatherQmm, DecodeExpertsMatchTheirOwnProducts) {
  const int E = 12, N = 136, K = 512;
  for (int b : {2, 4, 8}) {
    auto q = quantize(astype(array(randn(E * N * K, 71 + b), {E, N, K}), bfloat16), 64, b);
    for (int top : {8, 10}) {
      std::vector<uint32_t> experts;
      for (int i = 0; i < top; ++i) experts.push_back(static_cast<uint32_t>((i * 5 + 3) % E));
      const array rhs(experts, {1, top});
      const array shared = array(randn(K, 73), {1, 1, 1, K});
      const array own = array(randn(top * K, 74), {1, top, 1, K});
      for (bool i8 : {false, true}) {
        const bool was = set_qmm_int8_activations(i8);
        for (bool with_biases : {true, false}) {
          std::optional<array> bias;
          if (with_biases) bias = q[2];
          std::vector<std::vector<uint32_t>> want_shared, want_own;
          for (int i = 0; i < top; ++i) {
            const int e = static_cast<int>(experts[i]);
            auto mat = [&](const array& a) {
              return squeeze(slice(a, {e, 0, 0}, {e + 1, a.shape(1), a.shape(2)}), 0);
            };
            std::optional<array> be;
            if (bias) be = mat(*bias);
            want_shared.push_back(f32_bits(
                quantized_matmul(reshape(shared, {1, K}), mat(q[0]), mat(q[1]), be, true, 64, b)));
            want_own.push_back(f32_bits(
                quantized_matmul(reshape(slice(own, {0, i, 0, 0}, {1, i + 1, 1, K}), {1, K}),
                                 mat(q[0]), mat(q[1]), be, true, 64, b)));
          }
          for (int threads : {1, 15}) {
            SCOPED_TRACE(::testing::Message()
                         << "bits " << b << " top " << top << " int8 " << i8 << " biases "
                         << with_biases << " threads " << threads);
            ThreadCount tc(threads);
            auto gs =
                f32_bits(gather_qmm(shared, q[0], q[1], bias, std::nullopt, rhs, true, 64, b));
            auto go = f32_bits(gather_qmm(own, q[0], q[1], bias, std::nullopt, rhs, true, 64, b));
            for (int i = 0; i < top; ++i) {
              EXPECT_EQ(std::vector<uint32_t>(gs.begin() + i * N, gs.begin() + (i + 1) * N),
                        want_shared[i])
                  << "shared x, expert " << experts[i];
              EXPECT_EQ(std::vector<uint32_t>(go.begin() + i * N, go.begin() + (i + 1) * N),
                        want_own[i])
                  << "own x, expert " << experts[i];
            }
          }
        }
        set_qmm_int8_activations(was);
      }
    }
  }
}

// Gathered products of one x with several weight stacks (a decode step's gate and up
// projections, or a prefill's sorted runs, which do not share a section) give every output the
// bits of its own gather_qmm, in both activation settings and at one and many threads.
TEST(GatherQmm, GroupMatchesItsProducts) {
  const int E = 12, K = 256;
  const std::vector<int> widths{136, 72};
  std::vector<std::vector<array>> qs;
  for (size_t p = 0; p < widths.size(); ++p) {
    qs.push_back(quantize(
        astype(array(randn(E * widths[p] * K, static_cast<uint32_t>(81 + p)), {E, widths[p], K}),
               bfloat16),
        64, 4));
  }
  struct Case {
    const char* what;
    Shape x;
    std::vector<uint32_t> experts;
    Shape rhs;
  };
  const std::vector<Case> cases{
      {"decode step", {1, 1, 1, K}, {3, 8, 1, 11, 5, 0, 9, 6}, {1, 8}},
      {"sorted rows", {12, 1, K}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 4}, {12}},
  };
  for (const Case& c : cases) {
    size_t xn = 1;
    for (int d : c.x) xn *= static_cast<size_t>(d);
    const array x = astype(array(randn(xn, 83), c.x), bfloat16);
    const array rhs(c.experts, c.rhs);
    for (bool i8 : {false, true}) {
      const bool was = set_qmm_int8_activations(i8);
      for (int threads : {1, 15}) {
        SCOPED_TRACE(::testing::Message() << c.what << " int8 " << i8 << " threads " << threads);
        ThreadCount tc(threads);
        std::vector<QuantizedWeights> ws;
        for (const auto& q : qs) ws.push_back({q[0], q[1], q[2]});
        std::vector<array> got = gather_qmm_group(x, ws, std::nullopt, rhs, 64, 4);
        ASSERT_EQ(got.size(), qs.size());
        for (size_t p = 0; p < qs.size(); ++p) {
          const array want =
              gather_qmm(x, qs[p][0], qs[p][1], qs[p][2], std::nullopt, rhs, true, 64, 4);
          EXPECT_EQ(got[p].shape(), want.shape());
          EXPECT_EQ(got[p].dtype(), want.dtype());
          EXPECT_EQ(f32_bits(got[p]), f32_bits(want)) << "stack " << p;
        }
      }
      set_qmm_int8_activations(was);
    }
    // The gradient with respect to x is the sum of the products' own.
    std::vector<array> cot;
    for (size_t p = 0; p < qs.size(); ++p) {
      Shape sh = c.rhs;
      sh.insert(sh.end(), {1, widths[p]});
      cot.push_back(array(randn(static_cast<size_t>(c.experts.size()) * widths[p], 85), sh));
    }
    auto grouped = vjp(
        [&](const std::vector<array>& a) {
          std::vector<QuantizedWeights> ws;
          for (const auto& q : qs) ws.push_back({q[0], q[1], q[2]});
          return gather_qmm_group(a[0], ws, std::nullopt, rhs, 64, 4);
        },
        {x}, cot);
    auto separate = vjp(
        [&](const std::vector<array>& a) {
          std::vector<array> out;
          for (const auto& q : qs) {
            out.push_back(gather_qmm(a[0], q[0], q[1], q[2], std::nullopt, rhs, true, 64, 4));
          }
          return out;
        },
        {x}, cot);
    EXPECT_EQ(f32_bits(grouped.second[0]), f32_bits(separate.second[0])) << c.what;
  }
}

TEST(Offload, HookSeesArgumentsAndFallsBack) {
  const int M = 3, N = 16, K = 128;
  auto q = quantize(array(randn(N * K, 31), {N, K}), 64, 4);
  array x = array(randn(M * K, 32), {M, K});
  auto plain = f32_bits(quantized_matmul(x, q[0], q[1], q[2], true, 64, 4));
  int calls = 0;
  qeta_set_qmm_offload([&](float* y, const float* xp, const uint32_t* w, const float* s,
                           const float* b, int32_t m, int32_t n, int32_t k, int32_t g,
                           int32_t bits) {
    ++calls;
    EXPECT_EQ(m, M);
    EXPECT_EQ(n, N);
    EXPECT_EQ(k, K);
    EXPECT_EQ(g, 64);
    EXPECT_EQ(bits, 4);
    EXPECT_EQ(w[0], words_of(q[0])[0]);
    EXPECT_EQ(s[1], static_cast<float>(values(q[1])[1]));
    EXPECT_EQ(b[2], static_cast<float>(values(q[2])[2]));
    EXPECT_EQ(xp[K + 1], static_cast<float>(values(x)[K + 1]));
    (void)y;
    return false;
  });
  EXPECT_EQ(f32_bits(quantized_matmul(x, q[0], q[1], q[2], true, 64, 4)), plain);
  EXPECT_EQ(calls, 1);
  qeta_set_qmm_offload([&](float* y, const float*, const uint32_t*, const float*, const float*,
                           int32_t m, int32_t n, int32_t, int32_t, int32_t) {
    for (int i = 0; i < m * n; ++i) y[i] = 42.0f;
    return true;
  });
  auto taken = values(quantized_matmul(x, q[0], q[1], q[2], true, 64, 4));
  for (double v : taken) EXPECT_EQ(v, 42.0);
  qeta_set_qmm_offload({});

  // Gathered runs: consecutive rows of one expert, tiling all rows in order.
  const int E = 3;
  auto qe = quantize(array(randn(E * N * K, 33), {E, N, K}), 64, 4);
  array xg = array(randn(5 * K, 34), {5, 1, K});
  array ids(std::vector<uint32_t>{0, 0, 2, 2, 1}, {5});
  auto gplain = f32_bits(gather_qmm(xg, qe[0], qe[1], qe[2], std::nullopt, ids, true, 64, 4));
  std::vector<std::pair<int, int>> seen;
  qeta_set_gather_offload([&](float*, const float*, const QetaGatherRun* runs, int32_t count,
                              int32_t n, int32_t k, int32_t g, int32_t bits) {
    EXPECT_EQ(n, N);
    EXPECT_EQ(k, K);
    EXPECT_EQ(g, 64);
    EXPECT_EQ(bits, 4);
    for (int i = 0; i < count; ++i) seen.push_back({runs[i].first_row, runs[i].rows});
    return false;
  });
  EXPECT_EQ(f32_bits(gather_qmm(xg, qe[0], qe[1], qe[2], std::nullopt, ids, true, 64, 4)), gplain);
  qeta_set_gather_offload({});
  EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{0, 2}, {2, 2}, {4, 1}}));
}

// Checkpoints store bf16 (or f16) scales and biases; the hooks get them as f32 values, for
// products of more rows than a decode step, and a declined product is still the framework's own.
TEST(Offload, HalfScalesReachTheHooksAsF32) {
  const int N = 16, K = 128, E = 2;
  for (Dtype dt : {bfloat16, float16}) {
    auto q = quantize(astype(array(randn(N * K, 51), {N, K}), dt), 64, 4);
    ASSERT_EQ(q[1].dtype(), dt);
    const std::vector<double> sv = values(q[1]), bv = values(q[2]);
    for (int M : {9, 8}) {
      array x = array(randn(M * K, 52), {M, K});
      auto plain = f32_bits(quantized_matmul(x, q[0], q[1], q[2], true, 64, 4));
      int calls = 0;
      qeta_set_qmm_offload([&](float*, const float*, const uint32_t*, const float* s,
                               const float* b, int32_t, int32_t n, int32_t k, int32_t g, int32_t) {
        ++calls;
        for (int i = 0; i < n * (k / g); ++i) {
          EXPECT_EQ(s[i], static_cast<float>(sv[i]));
          EXPECT_EQ(b[i], static_cast<float>(bv[i]));
        }
        return false;
      });
      EXPECT_EQ(f32_bits(quantized_matmul(x, q[0], q[1], q[2], true, 64, 4)), plain);
      EXPECT_EQ(calls, M > 8 ? 1 : 0) << M;  // a decode step's rows are not offered
      qeta_set_qmm_offload({});
    }

    auto qe = quantize(astype(array(randn(E * N * K, 53), {E, N, K}), dt), 64, 4);
    const std::vector<double> se = values(qe[1]), be = values(qe[2]);
    array xg = array(randn(9 * K, 54), {9, 1, K});
    array ids(std::vector<uint32_t>{1, 1, 1, 0, 0, 0, 1, 1, 1}, {9});
    auto gplain = f32_bits(gather_qmm(xg, qe[0], qe[1], qe[2], std::nullopt, ids, true, 64, 4));
    std::vector<int> experts_seen;
    qeta_set_gather_offload([&](float*, const float*, const QetaGatherRun* runs, int32_t count,
                                int32_t n, int32_t k, int32_t g, int32_t) {
      const int per = n * (k / g);
      for (int r = 0; r < count; ++r) {
        const int e = r == 0 ? 1 : 0;  // one run per expert: 1 (six rows), then 0
        for (int i = 0; i < per; ++i) {
          EXPECT_EQ(runs[r].scales[i], static_cast<float>(se[e * per + i]));
          EXPECT_EQ(runs[r].biases[i], static_cast<float>(be[e * per + i]));
        }
        experts_seen.push_back(e);
      }
      return false;
    });
    EXPECT_EQ(f32_bits(gather_qmm(xg, qe[0], qe[1], qe[2], std::nullopt, ids, true, 64, 4)),
              gplain);
    qeta_set_gather_offload({});
    EXPECT_EQ(experts_seen.size(), 2u);
  }
}

// Rows reach the gathered hook grouped by expert, one run per expert in the order the experts
// first appear, and the hook's rows are put back in the items' order; a hook that declines the
// sizes is never handed the product, nor anything converted for it, and the product has the
// framework's own bits.
TEST(Offload, GatheredRowsReachTheHookOneRunPerExpert) {
  const int N = 16, K = 128, E = 3;
  auto qe = quantize(astype(array(randn(E * N * K, 61), {E, N, K}), bfloat16), 64, 4);
  array xg = array(randn(12 * K, 62), {12, 1, K});
  array ids(std::vector<uint32_t>{2, 0, 2, 1, 0, 2, 2, 0, 1, 0, 2, 2}, {12});
  auto plain = f32_bits(gather_qmm(xg, qe[0], qe[1], qe[2], std::nullopt, ids, true, 64, 4));
  std::vector<std::pair<int, int>> seen;
  std::vector<int32_t> asked;
  qeta_set_gather_offload(
      [&](float* y, const float* x, const QetaGatherRun* runs, int32_t count, int32_t n, int32_t k,
          int32_t g, int32_t bits) {
        for (int r = 0; r < count; ++r) {
          seen.push_back({runs[r].first_row, runs[r].rows});
          const size_t first = static_cast<size_t>(runs[r].first_row);
          qeta_qmm_t_f32_cpu(y + first * n, x + first * k, runs[r].w, runs[r].scales,
                             runs[r].biases, runs[r].rows, n, k, g, bits);
        }
        return true;
      },
      [&](const int32_t* rows, int32_t count, int32_t, int32_t, int32_t, int32_t) {
        asked.assign(rows, rows + count);
        return true;
      });
  EXPECT_EQ(f32_bits(gather_qmm(xg, qe[0], qe[1], qe[2], std::nullopt, ids, true, 64, 4)), plain);
  EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{0, 6}, {6, 4}, {10, 2}}));
  EXPECT_EQ(asked, (std::vector<int32_t>{6, 4, 2}));

  int handed = 0;
  qeta_set_gather_offload(
      [&](float*, const float*, const QetaGatherRun*, int32_t, int32_t, int32_t, int32_t, int32_t) {
        ++handed;
        return true;
      },
      [](const int32_t*, int32_t, int32_t, int32_t, int32_t, int32_t) { return false; });
  qeta_set_qmm_offload(
      [&](float*, const float*, const uint32_t*, const float*, const float*, int32_t, int32_t,
          int32_t, int32_t, int32_t) {
        ++handed;
        return true;
      },
      [](int32_t, int32_t, int32_t, int32_t, int32_t) { return false; });
  EXPECT_EQ(f32_bits(gather_qmm(xg, qe[0], qe[1], qe[2], std::nullopt, ids, true, 64, 4)), plain);
  auto q = quantize(astype(array(randn(N * K, 63), {N, K}), bfloat16), 64, 4);
  array x = array(randn(40 * K, 64), {40, K});
  qeta_set_qmm_offload({});
  auto dense = f32_bits(quantized_matmul(x, q[0], q[1], q[2], true, 64, 4));
  qeta_set_qmm_offload(
      [&](float*, const float*, const uint32_t*, const float*, const float*, int32_t, int32_t,
          int32_t, int32_t, int32_t) {
        ++handed;
        return true;
      },
      [](int32_t, int32_t, int32_t, int32_t, int32_t) { return false; });
  EXPECT_EQ(f32_bits(quantized_matmul(x, q[0], q[1], q[2], true, 64, 4)), dense);
  qeta_set_qmm_offload({});
  qeta_set_gather_offload({});
  EXPECT_EQ(handed, 0);
}

TEST(Offload, RawCpuProductMatchesTheOp) {
  const int M = 2, N = 8, K = 64;
  for (int b : {3, 4, 8}) {
    auto q = quantize(array(randn(N * K, 40 + b), {N, K}), 32, b);
    array x = array(randn(M * K, 41), {M, K});
    auto ref = f32_bits(quantized_matmul(x, q[0], q[1], q[2], true, 32, b));
    auto w = words_of(q[0]);
    std::vector<float> s, bi, xv, y(M * N);
    for (double d : values(q[1])) s.push_back(static_cast<float>(d));
    for (double d : values(q[2])) bi.push_back(static_cast<float>(d));
    for (double d : values(x)) xv.push_back(static_cast<float>(d));
    qeta_qmm_t_f32_cpu(y.data(), xv.data(), w.data(), s.data(), bi.data(), M, N, K, 32, b);
    for (int i = 0; i < M * N; ++i) EXPECT_EQ(std::bit_cast<uint32_t>(y[i]), ref[i]);
  }
}

// The raw product called where the pool is busy: from inside a parallel section (it runs on
// the calling thread alone) and from two threads at once (one of them gets the pool). Every
// output is written (y starts as NaN) and has the bits of an ordinary call.
TEST(Offload, RawCpuProductInsideSectionsAndFromTwoThreads) {
  const int K = 4096, N = 300;  // rows enough for a decode call to split them among threads
  ThreadCount tc(15);
  auto q = quantize(array(randn(N * K, 71), {N, K}), 64, 4);
  auto w = words_of(q[0]);
  std::vector<float> s, bi, x;
  for (double d : values(q[1])) s.push_back(static_cast<float>(d));
  for (double d : values(q[2])) bi.push_back(static_cast<float>(d));
  x = randn(K, 72);
  for (bool i8 : {false, true}) {
    SCOPED_TRACE(i8 ? "int8" : "exact");
    const bool was = set_qmm_int8_activations(i8);
    auto product = [&] {
      std::vector<float> y(N, std::nanf(""));
      qeta_qmm_t_f32_cpu(y.data(), x.data(), w.data(), s.data(), bi.data(), 1, N, K, 64, 4);
      std::vector<uint32_t> bits(N);
      for (int n = 0; n < N; ++n) bits[n] = std::bit_cast<uint32_t>(y[n]);
      return bits;
    };
    const auto want = product();
    std::vector<std::vector<uint32_t>> nested(4);
    parallel_for(4, 1, [&](size_t c0, size_t c1) {
      for (size_t c = c0; c < c1; ++c) nested[c] = product();
    });
    for (const auto& got : nested) EXPECT_EQ(got, want);
    std::atomic<int> bad{0};
    auto caller = [&] {
      for (int i = 0; i < 40; ++i) bad += product() != want;
    };
    std::thread t1(caller), t2(caller);
    t1.join();
    t2.join();
    EXPECT_EQ(bad.load(), 0);
    set_qmm_int8_activations(was);
  }
}

TEST(Rewrite, TakeOfDequantizeGathersRowsFirst) {
  const int V = 10, K = 64;
  auto q = quantize(array(randn(V * K, 51), {V, K}), 32, 4);
  array deq = dequantize(q[0], q[1], q[2], 32, 4);
  array ids(std::vector<int32_t>{3, -1, 3, 0}, {2, 2});
  auto r = detail::take_dequantized(deq, ids, 0);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->shape(), (Shape{2, 2, K}));
  // Only the selected packed rows are dequantised.
  EXPECT_STREQ(r->inputs()[0].primitive().name(), "TakeRows");
  EXPECT_EQ(r->inputs()[0].shape(), (Shape{2, 2, K * 4 / 32}));
  auto got = f32_bits(*r);
  auto full = f32_bits(dequantize(q[0], q[1], q[2], 32, 4));
  int rows[] = {3, 9, 3, 0};
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < K; ++k) ASSERT_EQ(got[i * K + k], full[rows[i] * K + k]);
  EXPECT_FALSE(detail::take_dequantized(deq, ids, 1).has_value());
  // The public take takes the same road and gives the same rows.
  array via_take = take(deq, ids, 0);
  EXPECT_STREQ(via_take.inputs()[0].primitive().name(), "TakeRows");
  EXPECT_EQ(f32_bits(via_take), got);
}

}  // namespace
}  // namespace tensor

namespace tensor {
namespace {

// The int8-activation toggle: off by default; when on, every width is within the activation
// rounding of the exact product and still invariant over call shapes, positions and threads.
struct Int8Toggle {
  Int8Toggle() { set_qmm_int8_activations(true); }
  ~Int8Toggle() { set_qmm_int8_activations(false); }
};

TEST(QuantizedMatmul, Int8ActivationsWithinRoundingForEveryWidth) {
  // K holds whole and partial runs of eight groups (24, 12 or 6 of them).
  const int K = 768, N = 36, R = 64;
  array xall = array(randn(static_cast<size_t>(R) * K, 61), {R, K});
  auto xv = values(xall);
  EXPECT_FALSE(set_qmm_int8_activations(false));
  for (int b : {1, 2, 3, 4, 5, 6, 8}) {
    for (int g : {32, 64, 128}) {
      SCOPED_TRACE(::testing::Message() << "bits " << b << " group " << g);
      auto q = quantize(array(randn(N * K, 62 + b), {N, K}), g, b);
      auto exact = values(quantized_matmul(xall, q[0], q[1], q[2], true, g, b));
      std::vector<uint32_t> full;
      {
        Int8Toggle on;
        full = f32_bits(quantized_matmul(xall, q[0], q[1], q[2], true, g, b));
      }
      // Error bound: each group's x is rounded to 1/254 of its largest magnitude, and that
      // error meets the code part scale*q of the weights (the bias part takes exact sums of x).
      auto wv = values(dequantize(q[0], q[1], q[2], g, b, "affine", float32));
      auto bv = values(q[2]);
      bool differs = false;
      for (int m = 0; m < R; ++m)
        for (int n = 0; n < N; ++n) {
          double bound = 0;
          for (int gi = 0; gi < K / g; ++gi) {
            double amax = 0, wsum = 0;
            for (int k = gi * g; k < (gi + 1) * g; ++k) {
              amax = std::max(amax, std::fabs(xv[m * K + k]));
              wsum += std::fabs(wv[n * K + k] - bv[n * (K / g) + gi]);
            }
            bound += amax / 254.0 * wsum;
          }
          float got = std::bit_cast<float>(full[m * N + n]);
          ASSERT_NEAR(got, exact[m * N + n], bound * 1.01 + 1e-5) << "row " << m << " col " << n;
          differs |= got != static_cast<float>(exact[m * N + n]);
        }
      EXPECT_TRUE(differs) << "the toggle did not take the int8 path";
    }
  }
}

// With int8 activations, half-precision scales and biases are read in their own dtype: the same
// bits as the same values in f32, and absent biases the same as zero ones.
TEST(QuantizedMatmul, Int8ActivationsReadHalfScales) {
  const int K = 1280, N = 20, M = 3;  // 20 groups of 64: two runs of eight and a shorter one
  Int8Toggle on;
  array x = array(randn(static_cast<size_t>(M) * K, 65), {M, K});
  for (int b : {1, 2, 4, 8}) {
    for (Dtype dt : {bfloat16, float16}) {
      SCOPED_TRACE(::testing::Message() << "bits " << b << " " << dtype_name(dt));
      auto q = quantize(astype(array(randn(N * K, 66 + b), {N, K}), dt), 64, b);
      ASSERT_EQ(q[1].dtype(), dt);
      array s32 = astype(q[1], float32), b32 = astype(q[2], float32);
      EXPECT_EQ(f32_bits(quantized_matmul(x, q[0], q[1], q[2], true, 64, b)),
                f32_bits(quantized_matmul(x, q[0], s32, b32, true, 64, b)));
      EXPECT_EQ(f32_bits(quantized_matmul(x, q[0], q[1], std::nullopt, true, 64, b)),
                f32_bits(quantized_matmul(x, q[0], s32, zeros({N, K / 64}), true, 64, b)));
    }
  }
}

// The blocked kernels of products with many rows give every row the bits of a one-row call
// (the decode kernels), exact and with int8 activations, at any thread count: rows that fill
// no whole tile, weight rows that fill no whole panel, groups that fill no run of eight, f32
// and bf16 operands, with and without biases, and widths and shapes they do not take.
TEST(QuantizedMatmul, BlockedRowsMatchSingleRows) {
  struct Case {
    int K, G, N;
    std::vector<int> bits;
    Dtype dt;
    bool biases;
  };
  const Case cases[] = {
      {768, 64, 37, {4, 2, 8}, float32, true},  // 12 groups: one run of eight and four more
      {768, 32, 5, {4}, bfloat16, true},        // fewer weight rows than a panel
      {768, 128, 37, {4}, float32, false},      // six groups: no whole run of eight
      {320, 32, 21, {4}, bfloat16, false},      // ten groups
      {96, 32, 9, {4}, float32, true},          // not whole blocks of 64 codes: other kernels
  };
  const int R = 512;
  for (const Case& c : cases) {
    const int K = c.K, G = c.G, N = c.N;
    array xall = astype(array(randn(static_cast<size_t>(R) * K, 91), {R, K}), c.dt);
    for (int b : c.bits) {
      auto q = quantize(astype(array(randn(N * K, 92 + b), {N, K}), c.dt), G, b);
      std::optional<array> bias;
      if (c.biases) bias = q[2];
      for (bool i8 : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "K " << K << " G " << G << " N " << N << " bits " << b
                                          << " " << dtype_name(c.dt) << " int8 " << i8);
        const bool was = set_qmm_int8_activations(i8);
        std::vector<std::vector<uint32_t>> one(R);
        {
          ThreadCount tc(4);
          for (int r = 0; r < R; ++r) {
            one[r] = f32_bits(astype(
                quantized_matmul(slice(xall, {r, 0}, {r + 1, K}), q[0], q[1], bias, true, G, b),
                float32));
          }
        }
        for (int threads : {1, 15}) {
          ThreadCount tc(threads);
          for (int M : {7, 64, 512}) {
            const int start = M == R ? 0 : (M * 29) % (R - M);
            auto got = f32_bits(astype(quantized_matmul(slice(xall, {start, 0}, {start + M, K}),
                                                        q[0], q[1], bias, true, G, b),
                                       float32));
            for (int m = 0; m < M; ++m) {
              const std::vector<uint32_t> row(got.begin() + m * N, got.begin() + (m + 1) * N);
              ASSERT_EQ(row, one[start + m]) << "threads " << threads << " M " << M << " row " << m;
            }
          }
        }
        set_qmm_int8_activations(was);
      }
    }
  }
}

// A long prompt's product: x too large for one packed copy of all of K, so the many-row kernel
// walks K in several superblocks and keeps every output's running sums between them; each row
// still has the bits it gets alone, for several widths and group sizes, with and without biases.
TEST(QuantizedMatmul, LongPromptOverSeveralKSuperblocksKeepsEveryRowsBits) {
  struct Case {
    int M, K, G, N, bits;
    bool biases;
  };
  const Case cases[] = {
      {2200, 2048, 64, 21, 4, true},
      {1400, 3072, 128, 19, 3, false},
      {1100, 4096, 32, 17, 8, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "M " << c.M << " K " << c.K << " G " << c.G << " bits "
                                      << c.bits << " biases " << c.biases);
    array x = array(randn(static_cast<size_t>(c.M) * c.K, 411), {c.M, c.K});
    auto q = quantize(array(randn(static_cast<size_t>(c.N) * c.K, 412 + c.bits), {c.N, c.K}), c.G,
                      c.bits);
    std::optional<array> bias;
    if (c.biases) bias = q[2];
    ThreadCount tc(6);
    auto got = f32_bits(quantized_matmul(x, q[0], q[1], bias, true, c.G, c.bits));
    // Rows at the start, around the kernel's runs of 192 rows and at the end.
    for (int m : {0, 1, 191, 192, 193, c.M / 2, c.M - 2, c.M - 1}) {
      auto one = f32_bits(
          quantized_matmul(slice(x, {m, 0}, {m + 1, c.K}), q[0], q[1], bias, true, c.G, c.bits));
      const std::vector<uint32_t> row(got.begin() + static_cast<size_t>(m) * c.N,
                                      got.begin() + static_cast<size_t>(m + 1) * c.N);
      ASSERT_EQ(row, one) << "row " << m;
    }
  }
}

// A continuous batch's row counts: every M from 1 to 33 (each side of the one-pass decode
// limit of 16 rows, of the kernels' blocks of four and eight rows and, with the int8 setting, of
// the first row count its 4-bit products take the panel kernels at, whose tiles of three rows
// end in twos) gives every row the bits it gets alone, exact and with int8 activations, at 1, 3
// and 8 threads, with and without biases, for odd and partial blocks and panels of weight rows,
// several widths, half activations, and the grouped products of one x.
TEST(QuantizedMatmul, BatchRowCountsKeepEveryRowsBits) {
  struct Case {
    int K, G, N;
    int bits;
    Dtype dt;
    bool biases;
  };
  const Case cases[] = {
      {512, 64, 37, 4, float32, true},   // a partial block of eight weight rows
      {512, 64, 37, 4, float32, false},  // no biases
      {384, 32, 13, 4, bfloat16, true},  // half activations, groups of 32
      {256, 128, 9, 4, float16, false},  // one whole block and one row
      {256, 64, 11, 2, float32, true},   {288, 32, 10, 3, float32, true},
      {256, 64, 19, 8, bfloat16, false}, {256, 64, 7, 5, float32, true},
  };
  const int R = 40;
  for (bool i8 : {false, true}) {
    const bool was = set_qmm_int8_activations(i8);
    for (const Case& c : cases) {
      const int K = c.K, G = c.G, N = c.N;
      array xall = astype(array(randn(static_cast<size_t>(R) * K, 301), {R, K}), c.dt);
      auto q = quantize(
          astype(array(randn(static_cast<size_t>(N) * K, 302 + c.bits), {N, K}), c.dt), G, c.bits);
      std::optional<array> bias;
      if (c.biases) bias = q[2];
      // A second product of the same x and format, for the grouped path.
      auto q2 = quantize(array(randn(static_cast<size_t>(N + 5) * K, 303), {N + 5, K}), G, c.bits);
      const std::vector<QuantizedWeights> ws{{q[0], q[1], bias}, {q2[0], q2[1], q2[2]}};
      SCOPED_TRACE(::testing::Message()
                   << "K " << K << " G " << G << " N " << N << " bits " << c.bits << " "
                   << dtype_name(c.dt) << " biases " << c.biases << " int8 " << i8);
      std::vector<std::vector<uint32_t>> one(R), one2(R);
      {
        ThreadCount tc(3);
        for (int r = 0; r < R; ++r) {
          array xr = slice(xall, {r, 0}, {r + 1, K});
          one[r] =
              f32_bits(astype(quantized_matmul(xr, q[0], q[1], bias, true, G, c.bits), float32));
          one2[r] =
              f32_bits(astype(quantized_matmul(xr, q2[0], q2[1], q2[2], true, G, c.bits), float32));
        }
      }
      for (int threads : {1, 3, 8}) {
        ThreadCount tc(threads);
        for (int M = 1; M <= 33; ++M) {
          const int start = (M * 7) % (R - M + 1);
          array xs = slice(xall, {start, 0}, {start + M, K});
          auto got =
              f32_bits(astype(quantized_matmul(xs, q[0], q[1], bias, true, G, c.bits), float32));
          std::vector<array> parts = quantized_matmul_group(xs, ws, G, c.bits);
          ASSERT_EQ(parts.size(), 2u);
          auto got0 = f32_bits(astype(parts[0], float32));
          auto got1 = f32_bits(astype(parts[1], float32));
          for (int m = 0; m < M; ++m) {
            const std::vector<uint32_t> row(got.begin() + m * N, got.begin() + (m + 1) * N);
            ASSERT_EQ(row, one[start + m]) << "threads " << threads << " M " << M << " row " << m;
            const std::vector<uint32_t> row0(got0.begin() + m * N, got0.begin() + (m + 1) * N);
            ASSERT_EQ(row0, one[start + m])
                << "group, threads " << threads << " M " << M << " row " << m;
            const std::vector<uint32_t> row1(got1.begin() + m * (N + 5),
                                             got1.begin() + (m + 1) * (N + 5));
            ASSERT_EQ(row1, one2[start + m])
                << "group part 1, threads " << threads << " M " << M << " row " << m;
          }
        }
      }
    }
    set_qmm_int8_activations(was);
  }
}

TEST(QuantizedMatmul, Int8ActivationsBatchInvariant) {
  struct Case {
    int K, N;
    std::vector<int> bits, groups;
  };
  // The second shape has rows enough for decode calls to split them among threads; the third
  // has groups that do not fill the byte kernels' runs of eight groups (12 or 6 of them).
  const Case cases[] = {{256, 44, {1, 2, 3, 4, 5, 6, 8}, {64}},
                        {4096, 300, {1, 2, 4, 8}, {64, 128}},
                        {768, 20, {1, 2, 4}, {32, 64, 128}}};
  const int R = 64;
  Int8Toggle on;
  for (const Case& c : cases) {
    for (int b : c.bits) {
      for (int g : c.groups) {
        const int K = c.K, N = c.N;
        array xall = array(randn(static_cast<size_t>(R) * K, 63), {R, K});
        SCOPED_TRACE(::testing::Message() << "K " << K << " bits " << b << " group " << g);
        auto q = quantize(array(randn(N * K, 64 + b), {N, K}), g, b);
        std::vector<uint32_t> full;
        {
          ThreadCount tc(15);
          full = f32_bits(quantized_matmul(xall, q[0], q[1], q[2], true, g, b));
        }
        for (int threads : {1, 4, 15}) {
          ThreadCount tc(threads);
          for (int M : {1, 2, 3, 7, 9}) {
            int s0 = (M * 13) % (R - M);
            auto got = f32_bits(
                quantized_matmul(slice(xall, {s0, 0}, {s0 + M, K}), q[0], q[1], q[2], true, g, b));
            for (int i = 0; i < M * N; ++i)
              ASSERT_EQ(got[i], full[s0 * N + i]) << "threads " << threads << " M " << M;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace tensor

namespace tensor {
namespace {

TEST(QuantizedMatmul, EmptyRowsAndExperts) {
  auto q = quantize(array(randn(16 * 64, 70), {16, 64}), 64, 4);
  EXPECT_EQ(values(quantized_matmul(zeros({0, 64}), q[0], q[1], q[2], true, 64, 4)).size(), 0u);
  auto qe = quantize(array(randn(2 * 16 * 64, 71), {2, 16, 64}), 64, 4);
  array none(std::vector<uint32_t>{}, {0});
  array y = gather_qmm(zeros({0, 1, 64}), qe[0], qe[1], qe[2], std::nullopt, none, true, 64, 4);
  EXPECT_EQ(y.shape(), (Shape{0, 1, 16}));
  EXPECT_EQ(values(y).size(), 0u);
}

}  // namespace
}  // namespace tensor

namespace tensor {
namespace {

// A group of products of one x (a layer's projections) gives every output the bits of its own
// product, with the int8 setting off and on, at decode sizes (1-8 rows) and prefill sizes (the
// exact setting shares its blocked jobs across the parts; the int8 setting's run one by one), at
// any thread count, and with parts of different widths (as the key and value projections are
// narrower than the query's).
TEST(QuantizedMatmulGroup, SameBitsAsSeparateProducts) {
  struct Case {
    int K, bits, group;
    Dtype xdt;
  };
  const Case cases[] = {{2048, 4, 64, float32},
                        {512, 4, 32, bfloat16},
                        {768, 8, 128, float32},
                        {256, 3, 64, float16},
                        {1024, 2, 64, float32}};
  const int widths[] = {200, 56, 56};
  for (bool int8 : {false, true}) {
    const bool was = set_qmm_int8_activations(int8);
    for (const Case& c : cases) {
      std::vector<QuantizedWeights> ws;
      for (int p = 0; p < 3; ++p) {
        auto q =
            quantize(array(randn(static_cast<size_t>(widths[p]) * c.K, 90 + p), {widths[p], c.K}),
                     c.group, c.bits);
        // The middle part has no biases (zeros), as symmetric checkpoints store none.
        ws.push_back({q[0], q[1], p == 1 ? std::nullopt : std::optional<array>(q[2])});
      }
      for (int M : {1, 2, 5, 8, 9, 70}) {
        array x = astype(array(randn(static_cast<size_t>(M) * c.K, 7 + M), {M, c.K}), c.xdt);
        for (int threads : {1, 15}) {
          ThreadCount tc(threads);
          SCOPED_TRACE(::testing::Message() << "int8 " << int8 << " K " << c.K << " bits " << c.bits
                                            << " M " << M << " threads " << threads);
          std::vector<array> got = quantized_matmul_group(x, ws, c.group, c.bits);
          ASSERT_EQ(got.size(), ws.size());
          for (size_t p = 0; p < ws.size(); ++p) {
            array want =
                quantized_matmul(x, ws[p].w, ws[p].scales, ws[p].biases, true, c.group, c.bits);
            ASSERT_EQ(got[p].shape(), want.shape());
            ASSERT_EQ(got[p].dtype(), c.xdt);
            EXPECT_EQ(f32_bits(got[p]), f32_bits(want)) << "part " << p;
          }
        }
      }
    }
    set_qmm_int8_activations(was);
  }
}

// Rows of a wider array are read in place at their stride; a transposed x cannot be, and the
// group then runs its products one by one. Both give the separate products' bits.
TEST(QuantizedMatmulGroup, StridedAndTransposedInputs) {
  const int K = 256;
  std::vector<QuantizedWeights> ws;
  for (int p = 0; p < 2; ++p) {
    auto q = quantize(array(randn(48 * K, 40 + p), {48, K}), 64, 4);
    ws.push_back({q[0], q[1], q[2]});
  }
  const array wide = array(randn(3 * 2 * K, 3), {3, 2 * K});
  const array tall = array(randn(3 * K, 4), {K, 3});
  for (const array& x : {slice(wide, {0, 0}, {3, K}), transpose(tall, {1, 0})}) {
    std::vector<array> got = quantized_matmul_group(x, ws, 64, 4);
    for (size_t p = 0; p < ws.size(); ++p) {
      EXPECT_EQ(f32_bits(got[p]),
                f32_bits(quantized_matmul(contiguous(x), ws[p].w, ws[p].scales, ws[p].biases)));
    }
  }
}

}  // namespace
}  // namespace tensor
