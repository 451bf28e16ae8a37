// Convolution kernels. Depthwise convolution (one group per channel, the short causal
// convolutions of recurrent layers) runs vectorised over channels; every other shape gathers
// a patch per output position and takes fixed-order dot products with the weight rows.
#include "tensor/conv.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <tuple>

#include "tensor/detail/autodiff.h"
#include "tensor/detail/mm_common.h"
#include "tensor/detail/qmm.h"
#include "tensor/elementwise.h"
#include "tensor/indexing.h"
#include "tensor/matmul.h"
#include "tensor/ops.h"
#include "tensor/primitive.h"
#include "tensor/thread_pool.h"

namespace tensor {
namespace detail {
namespace {

constexpr int kMaxDims = 3;

struct ConvParams {
  int nd = 1;
  std::array<int, kMaxDims> stride{1, 1, 1}, pad{0, 0, 0}, dil{1, 1, 1};
  int groups = 1;
};

float dot_padded(const float* a, const float* b, int64_t kp) {
  __m256 v = _mm256_setzero_ps();
  for (int64_t k = 0; k < kp; k += 8) {
    v = _mm256_fmadd_ps(_mm256_loadu_ps(a + k), _mm256_loadu_ps(b + k), v);
  }
  return hsum8(v);
}

// conv1d from gathers and a product: the input padded with zeros, the window of every output
// position taken along the length axis, and each group's windows times its weights.
array conv1d_composed(const array& x, const array& w, const ConvParams& p) {
  const int N = x.shape(0), L = x.shape(1), C = x.shape(2);
  const int Cout = w.shape(0), K = w.shape(1), Cg = w.shape(2);
  const int G = p.groups, Og = Cout / G;
  array xp = astype(x, float32);
  if (p.pad[0] > 0) {
    array z = zeros({N, p.pad[0], C}, float32);
    xp = concatenate({z, xp, z}, 1);
  }
  const int Lp = L + 2 * p.pad[0];
  const int Lout = (Lp - p.dil[0] * (K - 1) - 1) / p.stride[0] + 1;
  std::vector<int32_t> pos;
  for (int l = 0; l < Lout; ++l)
    for (int k = 0; k < K; ++k) pos.push_back(l * p.stride[0] + k * p.dil[0]);
  array win = take(xp, array(pos.begin(), {Lout, K}, int32), 1);  // [N, Lout, K, C]
  win = reshape(win, {N * Lout, K, G, Cg});
  win = reshape(transpose(win, {2, 0, 1, 3}), {G, N * Lout, K * Cg});
  array wf = reshape(astype(w, float32), {G, Og, K * Cg});
  array y = matmul(win, swapaxes(wf, -1, -2));  // [G, N*Lout, Og]
  return reshape(transpose(y, {1, 0, 2}), {N, Lout, Cout});
}

// Taps of one depthwise output row held at a time: the recurrent layers' kernels have 4.
constexpr int kMaxTaps = 8;
// Outputs of a depthwise run whose input rows a thread converts at once.
constexpr size_t kRunOutputs = 64;

// Outputs of a depthwise call (a decode step's few tokens) below which it converts only blocks
// of kFewBlock channels at a time on the calling thread: the weights, input rows and outputs of
// a block stay in L1, and no whole-window table is built.
constexpr size_t kFewOutputs = 8;
constexpr int kFewBlock = 256;

// y[c] = fma(w[t][c], x[t][c], ...) over taps t in order, starting from y (`started`) or +0.
void add_taps(const float* const* xr, const float* const* wr, int taps, bool started, float* y,
              int C) {
  int c = 0;
  for (; c + 32 <= C; c += 32) {
    __m256 v[4];
    for (int j = 0; j < 4; ++j)
      v[j] = started ? _mm256_loadu_ps(y + c + 8 * j) : _mm256_setzero_ps();
    for (int t = 0; t < taps; ++t)
      for (int j = 0; j < 4; ++j)
        v[j] = _mm256_fmadd_ps(_mm256_loadu_ps(wr[t] + c + 8 * j),
                               _mm256_loadu_ps(xr[t] + c + 8 * j), v[j]);
    for (int j = 0; j < 4; ++j) _mm256_storeu_ps(y + c + 8 * j, v[j]);
  }
  for (; c + 8 <= C; c += 8) {
    __m256 v = started ? _mm256_loadu_ps(y + c) : _mm256_setzero_ps();
    for (int t = 0; t < taps; ++t)
      v = _mm256_fmadd_ps(_mm256_loadu_ps(wr[t] + c), _mm256_loadu_ps(xr[t] + c), v);
    _mm256_storeu_ps(y + c, v);
  }
  for (; c < C; ++c) {
    float v = started ? y[c] : 0.0f;
    for (int t = 0; t < taps; ++t) v = std::fma(wr[t][c], xr[t][c], v);
    y[c] = v;
  }
}

// One output's taps in kernel order, those that fall inside the L input rows, summed into y
// from +0 (add_taps, at most kMaxTaps at a time): x_of(k, l) gives tap k's input row l as
// floats, w_of(k) its weights.
template <typename XRow, typename WRow>
void tap_chain(int o, int K, int stride, int pad, int dil, int L, XRow&& x_of, WRow&& w_of,
               float* y, int C) {
  const float* xr[kMaxTaps];
  const float* wr[kMaxTaps];
  int taps = 0;
  bool started = false;
  for (int k = 0; k < K; ++k) {
    const int l = o * stride - pad + k * dil;
    if (l < 0 || l >= L) continue;
    if (taps == kMaxTaps) {  // a long kernel: the taps so far go into y first
      add_taps(xr, wr, taps, started, y, C);
      started = true;
      taps = 0;
    }
    xr[taps] = x_of(k, l);
    wr[taps] = w_of(k);
    ++taps;
  }
  if (taps > 0 || !started) add_taps(xr, wr, taps, started, y, C);
}

// wt[k][j] = wb[j][k] for n channels of K taps; four taps (the recurrent layers' kernels) by
// 4x4 transposes in registers, eight channels at a time.
void tap_major(const float* wb, int K, int n, float* wt) {
  int j = 0;
  if (K == 4) {
    for (; j + 8 <= n; j += 8) {
      const float* r = wb + static_cast<size_t>(j) * 4;
      const __m256 r0 = _mm256_loadu_ps(r), r1 = _mm256_loadu_ps(r + 8);
      const __m256 r2 = _mm256_loadu_ps(r + 16), r3 = _mm256_loadu_ps(r + 24);
      // Channels j+i (low lanes) and j+4+i (high lanes), a row of taps each.
      const __m256 a = _mm256_permute2f128_ps(r0, r2, 0x20),
                   b = _mm256_permute2f128_ps(r0, r2, 0x31);
      const __m256 c = _mm256_permute2f128_ps(r1, r3, 0x20),
                   d = _mm256_permute2f128_ps(r1, r3, 0x31);
      const __m256 t0 = _mm256_unpacklo_ps(a, b), t1 = _mm256_unpackhi_ps(a, b);
      const __m256 t2 = _mm256_unpacklo_ps(c, d), t3 = _mm256_unpackhi_ps(c, d);
      _mm256_storeu_ps(wt + j, _mm256_shuffle_ps(t0, t2, 0x44));
      _mm256_storeu_ps(wt + n + j, _mm256_shuffle_ps(t0, t2, 0xEE));
      _mm256_storeu_ps(wt + 2 * n + j, _mm256_shuffle_ps(t1, t3, 0x44));
      _mm256_storeu_ps(wt + 3 * n + j, _mm256_shuffle_ps(t1, t3, 0xEE));
    }
  }
  for (; j < n; ++j)
    for (int k = 0; k < K; ++k)
      wt[static_cast<size_t>(k) * n + j] = wb[static_cast<size_t>(j) * K + k];
}

class Convolution : public UnaryPrimitive {
 public:
  Convolution(Stream s, ConvParams p) : UnaryPrimitive(s), p_(p) {}
  const char* name() const override { return "Convolution"; }
  std::vector<array> vjp(const std::vector<array>& primals, const std::vector<array>& cotangents,
                         const std::vector<int>& argnums, const std::vector<array>&) override {
    if (p_.nd != 1)
      throw std::invalid_argument("[Convolution] vjp is implemented for conv1d only.");
    const ConvParams p = p_;
    auto f = [p](const std::vector<array>& in) {
      return std::vector<array>{conv1d_composed(in[0], in[1], p)};
    };
    return vjp_composed(f, primals, cotangents, argnums);
  }
  void eval_cpu(const std::vector<array>& in, array& out) override {
    out.set_data(Data::allocate(out.nbytes()));
    if (out.size() == 0) return;
    const array& x = in[0];
    const array& w = in[1];
    const int nd = p_.nd;
    const int N = x.shape(0), Cin = x.shape(-1), Cout = w.shape(0);
    const int G = p_.groups, cig = Cin / G, cog = Cout / G;
    std::array<int, kMaxDims> ins{1, 1, 1}, ks{1, 1, 1}, os{1, 1, 1};
    for (int d = 0; d < nd; ++d) {
      ins[d] = x.shape(1 + d);
      ks[d] = w.shape(1 + d);
      os[d] = out.shape(1 + d);
    }
    const int64_t kvol = static_cast<int64_t>(ks[0]) * ks[1] * ks[2];
    const int64_t ivol = static_cast<int64_t>(ins[0]) * ins[1] * ins[2];
    const int64_t ovol = static_cast<int64_t>(os[0]) * os[1] * os[2];
    if (nd == 1 && G == Cin && cig == 1 && cog == 1) return depthwise1d(x, w, out);

    // The input as f32 [N, positions, Cin].
    std::vector<float> xf(static_cast<size_t>(N) * ivol * Cin);
    {
      std::vector<int64_t> offs =
          batch_offsets(x, Shape(x.shape().begin(), x.shape().end() - 1), 1);
      for (size_t r = 0; r < offs.size(); ++r) {
        load_f32(byte_ptr(x) + offs[r] * x.itemsize(), x.dtype(), x.strides().back(), Cin,
                 xf.data() + r * Cin);
      }
    }
    const bool depthwise = G == Cin && cig == 1 && cog == 1;
    // Weights as f32 rows [Cout, kvol * cig], zero-padded to 8. A depthwise kernel stored in
    // row order is converted in one pass (one row of one value per tap would cost a call each).
    const int64_t kl = kvol * cig, kp = round_up8(kl);
    std::vector<float> wf;
    std::vector<float> wt;
    if (depthwise && w.flags().row_contiguous) {
      wf.resize(static_cast<size_t>(Cout) * kvol);
      load_f32(byte_ptr(w), w.dtype(), 1, static_cast<int64_t>(Cout) * kvol, wf.data());
    } else {
      wf.assign(static_cast<size_t>(Cout) * kp, 0.0f);
      std::vector<int64_t> offs =
          batch_offsets(w, Shape(w.shape().begin(), w.shape().end() - 1), 1);
      for (size_t r = 0; r < offs.size(); ++r) {
        int64_t co = static_cast<int64_t>(r) / kvol, kk = static_cast<int64_t>(r) % kvol;
        load_f32(byte_ptr(w) + offs[r] * w.itemsize(), w.dtype(), w.strides().back(), cig,
                 wf.data() + co * kp + kk * cig);
      }
    }
    const int64_t wrow = depthwise && w.flags().row_contiguous ? kvol : kp;
    std::vector<float> yf(static_cast<size_t>(N) * ovol * Cout);

    // Input position of output o and kernel tap k along dim d, or -1 when in the padding.
    auto in_pos = [&](int d, int o, int k) {
      int p = o * p_.stride[d] - p_.pad[d] + k * p_.dil[d];
      return (p < 0 || p >= ins[d]) ? -1 : p;
    };

    if (depthwise) {
      // Depthwise: vectorised over channels, taps summed in kernel order.
      wt.resize(static_cast<size_t>(kvol) * Cin);
      for (int c = 0; c < Cin; ++c)
        for (int64_t k = 0; k < kvol; ++k) wt[k * Cin + c] = wf[c * wrow + k];
      parallel_for(static_cast<size_t>(N) * ovol, 8, [&](size_t r0, size_t r1) {
        for (size_t r = r0; r < r1; ++r) {
          int64_t n = static_cast<int64_t>(r) / ovol, o = static_cast<int64_t>(r) % ovol;
          int o0 = static_cast<int>(o / (os[1] * os[2])), o1 = static_cast<int>(o / os[2] % os[1]),
              o2 = static_cast<int>(o % os[2]);
          float* y = yf.data() + r * Cin;
          std::fill(y, y + Cin, 0.0f);
          for (int k0 = 0; k0 < ks[0]; ++k0) {
            int i0 = in_pos(0, o0, k0);
            if (i0 < 0) continue;
            for (int k1 = 0; k1 < ks[1]; ++k1) {
              int i1 = nd > 1 ? in_pos(1, o1, k1) : 0;
              if (i1 < 0) continue;
              for (int k2 = 0; k2 < ks[2]; ++k2) {
                int i2 = nd > 2 ? in_pos(2, o2, k2) : 0;
                if (i2 < 0) continue;
                int64_t ip = (static_cast<int64_t>(i0) * ins[1] + i1) * ins[2] + i2;
                int64_t kk = (static_cast<int64_t>(k0) * ks[1] + k1) * ks[2] + k2;
                const float* xr = xf.data() + (n * ivol + ip) * Cin;
                const float* wr = wt.data() + kk * Cin;
                int c = 0;
                for (; c + 8 <= Cin; c += 8) {
                  _mm256_storeu_ps(y + c,
                                   _mm256_fmadd_ps(_mm256_loadu_ps(wr + c), _mm256_loadu_ps(xr + c),
                                                   _mm256_loadu_ps(y + c)));
                }
                for (; c < Cin; ++c) y[c] = std::fma(wr[c], xr[c], y[c]);
              }
            }
          }
        }
      });
    } else {
      parallel_for(static_cast<size_t>(N) * ovol, 4, [&](size_t r0, size_t r1) {
        std::vector<float> patch(kp);
        for (size_t r = r0; r < r1; ++r) {
          int64_t n = static_cast<int64_t>(r) / ovol, o = static_cast<int64_t>(r) % ovol;
          int o0 = static_cast<int>(o / (os[1] * os[2])), o1 = static_cast<int>(o / os[2] % os[1]),
              o2 = static_cast<int>(o % os[2]);
          for (int g = 0; g < G; ++g) {
            std::fill(patch.begin(), patch.end(), 0.0f);
            for (int k0 = 0; k0 < ks[0]; ++k0) {
              int i0 = in_pos(0, o0, k0);
              if (i0 < 0) continue;
              for (int k1 = 0; k1 < ks[1]; ++k1) {
                int i1 = nd > 1 ? in_pos(1, o1, k1) : 0;
                if (i1 < 0) continue;
                for (int k2 = 0; k2 < ks[2]; ++k2) {
                  int i2 = nd > 2 ? in_pos(2, o2, k2) : 0;
                  if (i2 < 0) continue;
                  int64_t ip = (static_cast<int64_t>(i0) * ins[1] + i1) * ins[2] + i2;
                  int64_t kk = (static_cast<int64_t>(k0) * ks[1] + k1) * ks[2] + k2;
                  const float* xr = xf.data() + (n * ivol + ip) * Cin + g * cig;
                  std::copy(xr, xr + cig, patch.data() + kk * cig);
                }
              }
            }
            float* y = yf.data() + r * Cout + g * cog;
            for (int co = 0; co < cog; ++co) {
              y[co] = dot_padded(patch.data(), wf.data() + (g * cog + co) * kp, kp);
            }
          }
        }
      });
    }
    store_f32(yf.data(), out.dtype(), 1, static_cast<int64_t>(yf.size()), out.raw_data());
  }

 private:
  // A 1-D depthwise convolution (the recurrent layers' short causal one): vectorised over
  // channels, each output's taps summed in kernel order from +0 (padding taps skipped), as the
  // general depthwise loop does. Each thread converts only the input rows its outputs read, into
  // a buffer of its own that the next call reuses, and rounds its outputs into y row by row: a
  // whole-tensor f32 copy of a long prompt's input and output would fault in fresh pages on
  // one thread and cost many times the arithmetic.
  void depthwise1d(const array& x, const array& w, array& out) {
    const int N = x.shape(0), L = x.shape(1), C = x.shape(2), K = w.shape(1);
    const int Lout = out.shape(1);
    const int stride = p_.stride[0], pad = p_.pad[0], dil = p_.dil[0];
    if (static_cast<size_t>(N) * Lout <= kFewOutputs && (K == 1 || w.strides()[1] == 1) &&
        (C == 1 || w.strides()[0] == K)) {
      return depthwise1d_few(x, w, out);
    }
    // The taps as a tap-major f32 table, one strided conversion per tap whatever the weight's
    // layout (a transposed view included).
    std::vector<float> wt(static_cast<size_t>(K) * C);
    for (int k = 0; k < K; ++k) {
      load_f32(byte_ptr(w) + k * w.strides()[1] * w.itemsize(), w.dtype(), w.strides()[0], C,
               wt.data() + static_cast<size_t>(k) * C);
    }
    const int64_t xs0 = x.strides()[0], xs1 = x.strides()[1], xs2 = x.strides()[2];
    const bool x_direct = x.dtype() == float32 && xs2 == 1;
    const bool y_direct = out.dtype() == float32;
    const size_t isz = x.itemsize(), osz = out.itemsize();
    const char* xb = byte_ptr(x);
    char* yb = static_cast<char*>(out.raw_data());
    // Outputs in runs of one batch row: a chunk of at least 8 positions per thread.
    parallel_for(static_cast<size_t>(N) * Lout, 8, [&](size_t r0, size_t r1) {
      thread_local std::vector<float> xbuf, ybuf;
      if (!y_direct && ybuf.size() < static_cast<size_t>(C)) ybuf.resize(C);
      for (size_t rs = r0; rs < r1;) {
        const int n = static_cast<int>(rs / Lout);
        const int o0 = static_cast<int>(rs % Lout);
        // At most kRunOutputs outputs per conversion, so that a thread's buffer stays a few
        // rows of a long prompt instead of its whole share.
        const int o1 = static_cast<int>(
            std::min<size_t>({r1 - static_cast<size_t>(n) * Lout, static_cast<size_t>(Lout),
                              static_cast<size_t>(o0) + kRunOutputs}));
        // The input positions outputs [o0, o1) read, clipped to the input.
        const int lo = std::max(0, o0 * stride - pad);
        const int hi = std::min(L, (o1 - 1) * stride - pad + (K - 1) * dil + 1);
        const char* xn = xb + static_cast<int64_t>(n) * xs0 * isz;
        if (!x_direct && hi > lo) {
          const size_t need = static_cast<size_t>(hi - lo) * C;
          if (xbuf.size() < need) xbuf.resize(need);
          for (int l = lo; l < hi; ++l) {
            load_f32(xn + static_cast<int64_t>(l) * xs1 * isz, x.dtype(), xs2, C,
                     xbuf.data() + static_cast<size_t>(l - lo) * C);
          }
        }
        auto xrow = [&](int l) {
          return x_direct ? reinterpret_cast<const float*>(xn + static_cast<int64_t>(l) * xs1 * isz)
                          : xbuf.data() + static_cast<size_t>(l - lo) * C;
        };
        for (int o = o0; o < o1; ++o) {
          const size_t r = static_cast<size_t>(n) * Lout + o;
          float* y = y_direct ? reinterpret_cast<float*>(yb + r * C * osz) : ybuf.data();
          tap_chain(
              o, K, stride, pad, dil, L, [&](int, int l) { return xrow(l); },
              [&](int k) { return wt.data() + static_cast<size_t>(k) * C; }, y, C);
          if (!y_direct) store_f32(y, out.dtype(), 1, C, yb + r * C * osz);
        }
        rs = static_cast<size_t>(n) * Lout + o1;
      }
    });
  }

  // The same tap chains for a few outputs and a weight stored as rows of K taps per channel:
  // channel block by channel block, its weight rows converted in one pass and turned tap-major,
  // and only the input rows of the valid taps converted.
  void depthwise1d_few(const array& x, const array& w, array& out) {
    const int N = x.shape(0), L = x.shape(1), C = x.shape(2), K = w.shape(1);
    const int Lout = out.shape(1);
    const int stride = p_.stride[0], pad = p_.pad[0], dil = p_.dil[0];
    const int64_t xs0 = x.strides()[0], xs1 = x.strides()[1], xs2 = x.strides()[2];
    const size_t isz = x.itemsize(), wsz = w.itemsize(), osz = out.itemsize();
    std::vector<float> wb(static_cast<size_t>(kFewBlock) * K), wt(wb.size()), xb(wb.size());
    alignas(32) float yb[kFewBlock];
    char* yrows = static_cast<char*>(out.raw_data());
    for (int c0 = 0; c0 < C; c0 += kFewBlock) {
      const int cb = std::min(kFewBlock, C - c0);
      load_f32(byte_ptr(w) + static_cast<int64_t>(c0) * K * wsz, w.dtype(), 1,
               static_cast<int64_t>(cb) * K, wb.data());
      tap_major(wb.data(), K, cb, wt.data());
      for (int n = 0; n < N; ++n) {
        const char* xn = byte_ptr(x) + (static_cast<int64_t>(n) * xs0 + c0 * xs2) * isz;
        for (int o = 0; o < Lout; ++o) {
          // Only the rows of valid taps are converted, each into its tap's row of xb.
          auto x_of = [&](int k, int l) {
            float* row = xb.data() + static_cast<size_t>(k) * cb;
            load_f32(xn + static_cast<int64_t>(l) * xs1 * isz, x.dtype(), xs2, cb, row);
            return static_cast<const float*>(row);
          };
          tap_chain(
              o, K, stride, pad, dil, L, x_of,
              [&](int k) { return wt.data() + static_cast<size_t>(k) * cb; }, yb, cb);
          const size_t r = static_cast<size_t>(n) * Lout + o;
          store_f32(yb, out.dtype(), 1, cb, yrows + (r * C + c0) * osz);
        }
      }
    }
  }

  ConvParams p_;
};

bool is_float(Dtype d) { return d == float32 || d == float16 || d == bfloat16; }

array conv_nd(const char* op, const array& x, const array& w, ConvParams p, StreamOrDevice s) {
  const int nd = p.nd;
  if (x.ndim() != nd + 2 || w.ndim() != nd + 2) {
    mm_fail(op, "Input and weight must have " + std::to_string(nd + 2) + " dimensions.");
  }
  if (!is_float(x.dtype()) || !is_float(w.dtype())) {
    mm_fail(op, "Only float32, float16 and bfloat16 are supported.");
  }
  int Cin = x.shape(-1), Cout = w.shape(0), G = p.groups;
  if (G < 1 || Cin % G != 0 || Cout % G != 0) {
    mm_fail(op, "The groups must divide both the input and the output channels.");
  }
  if (w.shape(-1) != Cin / G) {
    mm_fail(op, "Expected weight with " + std::to_string(Cin / G) +
                    " input channels per group "
                    "but got " +
                    std::to_string(w.shape(-1)) + ".");
  }
  Shape out{x.shape(0)};
  for (int d = 0; d < nd; ++d) {
    if (p.stride[d] < 1 || p.dil[d] < 1 || p.pad[d] < 0) {
      mm_fail(op, "Strides and dilations must be positive and paddings not negative.");
    }
    int64_t span = static_cast<int64_t>(w.shape(1 + d) - 1) * p.dil[d] + 1;
    int64_t len = x.shape(1 + d) + 2 * static_cast<int64_t>(p.pad[d]) - span;
    if (len < 0) mm_fail(op, "The kernel is longer than the padded input.");
    out.push_back(static_cast<int32_t>(len / p.stride[d] + 1));
  }
  out.push_back(Cout);
  Dtype dt = promote_types(x.dtype(), w.dtype());
  return array(std::move(out), dt, std::make_shared<Convolution>(to_stream(s), p), {x, w});
}

}  // namespace
}  // namespace detail

array conv1d(const array& input, const array& weight, int stride, int padding, int dilation,
             int groups, StreamOrDevice s) {
  detail::ConvParams p;
  p.nd = 1;
  p.stride[0] = stride;
  p.pad[0] = padding;
  p.dil[0] = dilation;
  p.groups = groups;
  return detail::conv_nd("conv1d", input, weight, p, s);
}

array conv2d(const array& input, const array& weight, const std::pair<int, int>& stride,
             const std::pair<int, int>& padding, const std::pair<int, int>& dilation, int groups,
             StreamOrDevice s) {
  detail::ConvParams p;
  p.nd = 2;
  p.stride = {stride.first, stride.second, 1};
  p.pad = {padding.first, padding.second, 0};
  p.dil = {dilation.first, dilation.second, 1};
  p.groups = groups;
  return detail::conv_nd("conv2d", input, weight, p, s);
}

array conv3d(const array& input, const array& weight, const std::tuple<int, int, int>& stride,
             const std::tuple<int, int, int>& padding, const std::tuple<int, int, int>& dilation,
             int groups, StreamOrDevice s) {
  detail::ConvParams p;
  p.nd = 3;
  p.stride = {std::get<0>(stride), std::get<1>(stride), std::get<2>(stride)};
  p.pad = {std::get<0>(padding), std::get<1>(padding), std::get<2>(padding)};
  p.dil = {std::get<0>(dilation), std::get<1>(dilation), std::get<2>(dilation)};
  p.groups = groups;
  return detail::conv_nd("conv3d", input, weight, p, s);
}

}  // namespace tensor
