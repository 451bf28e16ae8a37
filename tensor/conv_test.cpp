// Convolutions against a float64 direct loop: strides, padding, dilation, groups, depthwise,
// strided inputs and 2-D/3-D kernels.
#include "tensor/conv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "tensor/test_util.h"
#include "tensor/thread_pool.h"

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

// Direct convolution over up to three spatial dims (missing ones have size 1).
std::vector<double> ref_conv(const array& x, const array& w, int nd, std::array<int, 3> st,
                             std::array<int, 3> pad, std::array<int, 3> dil, int groups,
                             const Shape& out) {
  auto xv = values(x), wv = values(w);
  int N = x.shape(0), Cin = x.shape(-1), Cout = w.shape(0), cig = Cin / groups, cog = Cout / groups;
  std::array<int, 3> in{1, 1, 1}, ks{1, 1, 1}, os{1, 1, 1};
  for (int d = 0; d < nd; ++d) {
    in[d] = x.shape(1 + d);
    ks[d] = w.shape(1 + d);
    os[d] = out[1 + d];
  }
  std::vector<double> y;
  for (int n = 0; n < N; ++n)
    for (int a = 0; a < os[0]; ++a)
      for (int b = 0; b < os[1]; ++b)
        for (int c = 0; c < os[2]; ++c)
          for (int co = 0; co < Cout; ++co) {
            int g = co / cog;
            double s = 0;
            for (int k0 = 0; k0 < ks[0]; ++k0)
              for (int k1 = 0; k1 < ks[1]; ++k1)
                for (int k2 = 0; k2 < ks[2]; ++k2) {
                  int i0 = a * st[0] - pad[0] + k0 * dil[0];
                  int i1 = b * st[1] - pad[1] + k1 * dil[1];
                  int i2 = c * st[2] - pad[2] + k2 * dil[2];
                  if (i0 < 0 || i0 >= in[0] || i1 < 0 || i1 >= in[1] || i2 < 0 || i2 >= in[2]) {
                    continue;
                  }
                  for (int ci = 0; ci < cig; ++ci) {
                    size_t xi =
                        (((static_cast<size_t>(n) * in[0] + i0) * in[1] + i1) * in[2] + i2) * Cin +
                        g * cig + ci;
                    size_t wi =
                        (((static_cast<size_t>(co) * ks[0] + k0) * ks[1] + k1) * ks[2] + k2) * cig +
                        ci;
                    s += xv[xi] * wv[wi];
                  }
                }
            y.push_back(s);
          }
  return y;
}

void expect_close(const std::vector<double>& got, const std::vector<double>& want, double tol) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], tol) << i;
}

TEST(Conv, Conv1dShapesGroupsAndDepthwise) {
  struct Case {
    int L, Cin, Cout, K, stride, pad, dil, groups;
  };
  for (const Case& c : std::vector<Case>{{11, 4, 6, 3, 1, 0, 1, 1},
                                         {17, 6, 4, 3, 2, 1, 2, 2},
                                         {9, 20, 20, 4, 1, 3, 1, 20},      // depthwise, causal pad
                                         {13, 12, 12, 3, 1, 0, 3, 12}}) {  // depthwise dilated
    SCOPED_TRACE(::testing::Message() << "L " << c.L << " groups " << c.groups);
    array x = randn({2, c.L, c.Cin}, 1), w = randn({c.Cout, c.K, c.Cin / c.groups}, 2);
    array y = conv1d(x, w, c.stride, c.pad, c.dil, c.groups);
    int span = (c.K - 1) * c.dil + 1;
    EXPECT_EQ(y.shape(), (Shape{2, (c.L + 2 * c.pad - span) / c.stride + 1, c.Cout}));
    expect_close(
        values(y),
        ref_conv(x, w, 1, {c.stride, 1, 1}, {c.pad, 0, 0}, {c.dil, 1, 1}, c.groups, y.shape()),
        1e-5);
  }
  // A strided (transposed) input and bf16.
  array xt = swapaxes(randn({1, 8, 10}, 3), 1, 2);  // [1, 10, 8]
  array w = randn({8, 4, 1}, 4);
  expect_close(values(conv1d(xt, w, 1, 0, 1, 8)),
               ref_conv(xt, w, 1, {1, 1, 1}, {0, 0, 0}, {1, 1, 1}, 8, {1, 7, 8}), 1e-5);
  array xb = astype(xt, bfloat16), wb = astype(w, bfloat16);
  array yb = conv1d(xb, wb, 1, 0, 1, 8);
  EXPECT_EQ(yb.dtype(), bfloat16);
  expect_close(values(yb), ref_conv(xb, wb, 1, {1, 1, 1}, {0, 0, 0}, {1, 1, 1}, 8, {1, 7, 8}),
               3e-2);
  EXPECT_THROW(conv1d(randn({1, 5, 4}, 1), randn({2, 3, 3}, 1)), std::invalid_argument);
  EXPECT_THROW(conv1d(randn({1, 2, 4}, 1), randn({2, 3, 4}, 1)), std::invalid_argument);
}

// A decode step convolves the window of its last K positions: each output (one or two of them,
// f32 or bf16) has the bits of the same output of the whole sequence, and a weight given as a
// transposed view (as a checkpoint's [C, 1, K] kernel is loaded) those of its contiguous copy.
TEST(Conv, DepthwiseWindowEqualsTheSequenceBitForBit) {
  struct Case {
    int K, outs;
    Dtype dt;
    bool view;
  };
  const int L = 12, C = 20;
  for (const Case& c : std::vector<Case>{{4, 1, float32, false},
                                         {4, 2, float32, true},
                                         {3, 1, float32, false},
                                         {4, 1, bfloat16, true}}) {
    SCOPED_TRACE(::testing::Message() << "K " << c.K << " outs " << c.outs << " view " << c.view);
    array x = randn({1, L, C}, 5, c.dt);
    array stored = swapaxes(randn({C, 1, c.K}, 6, c.dt), 1, 2);  // [C, K, 1], not contiguous
    array w = c.view ? stored : contiguous(stored);
    const std::vector<double> whole = values(conv1d(x, contiguous(stored), 1, 0, 1, C));
    const int len = c.K - 1 + c.outs;
    const std::vector<double> part =
        values(conv1d(slice(x, {0, L - len, 0}, {1, L, C}), w, 1, 0, 1, C));
    ASSERT_EQ(part.size(), static_cast<size_t>(c.outs) * C);
    for (size_t i = 0; i < part.size(); ++i) {
      EXPECT_EQ(part[i], whole[whole.size() - part.size() + i]) << i;
    }
  }
}

// A depthwise 1-D output is the chain fma(w[k], x[k], ...) over its taps in kernel order from
// +0, the padding's taps left out, rounded once into the output's dtype: bit for bit at every
// length, channel count (tails of 8 and 32 lanes included), batch, stride, padding, dilation,
// kernel longer than a register block of taps, input layout and thread count.
TEST(Conv, DepthwiseIsTheTapChainBitForBitAtEverySizeAndThreadCount) {
  struct Case {
    int N, L, C, K, stride, pad, dil;
    Dtype dt;
    bool strided_x;
  };
  const std::vector<Case> cases{
      {1, 515, 200, 4, 1, 0, 1, float32, false},  // a prompt's window, 8- and 32-lane tails
      {2, 40, 64, 4, 1, 0, 1, float32, false},    // rows of a batch
      {3, 4, 37, 4, 1, 0, 1, float32, false},     // a decode step's windows
      {1, 300, 96, 4, 1, 0, 1, bfloat16, false},  // bf16 in and out
      {2, 33, 24, 3, 2, 2, 2, float32, false},    // stride, padding and dilation
      {1, 29, 16, 11, 1, 5, 1, float32, false},   // more taps than a register block
      {2, 21, 19, 4, 1, 3, 1, float32, true},     // an input given as a transposed view
      {1, 50, 40, 4, 1, 0, 1, bfloat16, true},
      // a few outputs, converted a channel block at a time
      {1, 4, 300, 4, 1, 0, 1, bfloat16, false},  // one token: a block and a tail of both widths
      {2, 6, 261, 4, 1, 0, 1, float32, false},   // eight outputs, the most taken that way
      {1, 3, 40, 4, 1, 2, 1, bfloat16, true},    // padding taps left out, a transposed input
      {1, 5, 16, 11, 1, 5, 1, float32, false},   // a kernel longer than the input
      {1, 4, 77, 4, 1, 0, 1, float16, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "N " << c.N << " L " << c.L << " C " << c.C << " K " << c.K << " dt "
                 << (c.dt == float32    ? "f32"
                     : c.dt == bfloat16 ? "bf16"
                                        : "f16")
                 << " strided " << c.strided_x);
    array x = c.strided_x ? swapaxes(randn({c.N, c.C, c.L}, 11, c.dt), 1, 2)
                          : randn({c.N, c.L, c.C}, 11, c.dt);
    array w = randn({c.C, c.K, 1}, 12, c.dt);
    const std::vector<double> xv = values(x), wv = values(w);
    const int span = (c.K - 1) * c.dil + 1;
    const int Lout = (c.L + 2 * c.pad - span) / c.stride + 1;
    std::vector<float> want;
    for (int n = 0; n < c.N; ++n)
      for (int o = 0; o < Lout; ++o)
        for (int ch = 0; ch < c.C; ++ch) {
          float v = 0.0f;
          for (int k = 0; k < c.K; ++k) {
            const int l = o * c.stride - c.pad + k * c.dil;
            if (l < 0 || l >= c.L) continue;
            const size_t xi = (static_cast<size_t>(n) * c.L + l) * c.C + ch;
            v = std::fma(static_cast<float>(wv[static_cast<size_t>(ch) * c.K + k]),
                         static_cast<float>(xv[xi]), v);
          }
          want.push_back(v);
        }
    const std::vector<double> ref =
        values(astype(array(want.begin(), {c.N, Lout, c.C}, float32), c.dt));
    for (int threads : {1, 3, 8}) {
      SCOPED_TRACE(::testing::Message() << "threads " << threads);
      detail::set_thread_count(threads);
      array y = conv1d(x, w, c.stride, c.pad, c.dil, c.C);
      ASSERT_EQ(y.shape(), (Shape{c.N, Lout, c.C}));
      EXPECT_EQ(y.dtype(), c.dt);
      const std::vector<double> got = values(y);
      ASSERT_EQ(got.size(), ref.size());
      size_t bad = 0;
      for (size_t i = 0; i < got.size(); ++i) bad += got[i] != ref[i] ? 1 : 0;
      EXPECT_EQ(bad, 0u);
    }
    detail::set_thread_count(0);
  }
}

TEST(Conv, Conv2dAndConv3d) {
  array x = randn({2, 7, 6, 4}, 5), w = randn({6, 3, 2, 2}, 6);
  array y = conv2d(x, w, {2, 1}, {1, 0}, {1, 2}, 2);
  expect_close(values(y), ref_conv(x, w, 2, {2, 1, 1}, {1, 0, 0}, {1, 2, 1}, 2, y.shape()), 1e-5);
  array x3 = randn({1, 4, 5, 3, 2}, 7), w3 = randn({3, 2, 2, 2, 2}, 8);
  array y3 = conv3d(x3, w3, {1, 2, 1}, {0, 1, 1}, {1, 1, 1}, 1);
  expect_close(values(y3), ref_conv(x3, w3, 3, {1, 2, 1}, {0, 1, 1}, {1, 1, 1}, 1, y3.shape()),
               1e-5);
}

}  // namespace
}  // namespace tensor
