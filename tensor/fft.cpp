// FFT kernels in double precision: mixed-radix Cooley-Tukey over the small prime factors of n
// (radix 2 and 4 for powers of two), Bluestein's chirp transform when a large prime remains.
#include "tensor/fft.h"

#include <cmath>
#include <complex>
#include <vector>

#include "tensor/detail/op_kernels.h"
#include "tensor/detail/op_primitives.h"
#include "tensor/ops.h"
#include "tensor/thread_pool.h"

namespace tensor {
namespace detail {
namespace {

using cd = std::complex<double>;

// One transform length, ready to run. The product of factors is n, and fft_rec consumes them in
// order, one per recursion level. All levels read their roots from the single table w.
struct Plan {
  int n = 0;
  std::vector<int> factors;
  std::vector<cd> w;  // exp(-2 pi i k / n)
};

Plan make_plan(int n) {
  Plan p;
  p.n = n;
  int m = n;
  while (m % 4 == 0) {
    p.factors.push_back(4);
    m /= 4;
  }
  while (m % 2 == 0) {
    p.factors.push_back(2);
    m /= 2;
  }
  // Composite f never divides m, because its primes were removed earlier. For n = 60 the loops
  // push 4 and 3, and the remaining 5 is pushed after the loop.
  for (int f = 3; f * f <= m; f += 2) {
    while (m % f == 0) {
      p.factors.push_back(f);
      m /= f;
    }
  }
  if (m > 1) p.factors.push_back(m);
  p.w.resize(n);
  for (int k = 0; k < n; ++k) p.w[k] = std::polar(1.0, -2.0 * M_PI * k / n);
  return p;
}

int largest_factor(const Plan& p) {
  int f = 1;
  for (int x : p.factors) f = std::max(f, x);
  return f;
}

// Out-of-place transform of n points of x (stride `stride`) into y; twiddles of the full plan
// are taken every `tw` entries.
void fft_rec(const cd* x, int64_t stride, cd* y, int n, size_t fi, const Plan& P, int64_t tw,
             cd* scratch) {
  if (n == 1) {
    y[0] = x[0];
    return;
  }
  const int p = P.factors[fi];
  const int m = n / p;
  // Each of the p interleaved subsequences goes into its own block of m outputs. stride and tw
  // grow by the same factor, so stepping through P.w by tw gives the roots of the current length.
  // The children finish before t and o are filled, which lets all levels share scratch.
  for (int r = 0; r < p; ++r)
    fft_rec(x + r * stride, stride * p, y + r * m, m, fi + 1, P, tw * p, scratch);
  cd* t = scratch;      // p inputs
  cd* o = scratch + p;  // p outputs
  const int64_t N = P.n;
  for (int k = 0; k < m; ++k) {
    // The product is widened before multiplying and wrapped by the period N. With N = 12, p = 4, m
    // = 3 at the top level, r = 3 and k = 2 read w[6] = -1.
    for (int r = 0; r < p; ++r) t[r] = y[r * m + k] * P.w[(static_cast<int64_t>(r) * k * tw) % N];
    if (p == 2) {
      o[0] = t[0] + t[1];
      o[1] = t[0] - t[1];
    } else if (p == 4) {
      cd a = t[0] + t[2], b = t[0] - t[2], c = t[1] + t[3];
      cd d = (t[1] - t[3]) * cd(0, -1);
      o[0] = a + c;
      o[1] = b + d;
      o[2] = a - c;
      o[3] = b - d;
    } else {
      // A direct p-point sum, since m * tw equals N / p. Its cost grows with p squared per column,
      // which is why make_transform diverts large factors.
      for (int q = 0; q < p; ++q) {
        cd s = 0;
        for (int r = 0; r < p; ++r) {
          s += t[r] * P.w[(static_cast<int64_t>(r) * q * m * tw) % N];
        }
        o[q] = s;
      }
    }
    for (int q = 0; q < p; ++q) y[q * m + k] = o[q];
  }
}

void fft_plan(const Plan& P, const cd* x, cd* y, std::vector<cd>& scratch) {
  // Room for p inputs and p outputs at the widest level. x and y must not overlap, because the
  // recursion reads x while filling y.
  scratch.resize(2 * static_cast<size_t>(largest_factor(P)) + 2);
  fft_rec(x, 1, y, P.n, 0, P, 1, scratch.data());
}

// With bluestein set, direct supplies only its length n and the work runs through pow2.
struct Transform {
  Plan direct;  // used when n has only small factors
  bool bluestein = false;
  Plan pow2;              // Bluestein's convolution length
  std::vector<cd> chirp;  // exp(-pi i k^2 / n)
  std::vector<cd> bhat;   // transform of the conjugate chirp filter
};

Transform make_transform(int n) {
  Transform t;
  t.direct = make_plan(n);
  if (largest_factor(t.direct) <= 64) return t;
  t.bluestein = true;
  // A circular convolution of length m >= 2n - 1 cannot wrap onto the n outputs kept. For n = 67
  // that needs 133, so m is 256.
  int m = 1;
  while (m < 2 * n - 1) m *= 2;
  t.pow2 = make_plan(m);
  t.chirp.resize(n);
  for (int64_t k = 0; k < n; ++k) {
    // The chirp has period 2n in k * k, so reducing first keeps the angle small and accurate. For
    // n = 67, k = 66, 4356 becomes 68.
    int64_t k2 = (k * k) % (2 * static_cast<int64_t>(n));
    t.chirp[k] = std::polar(1.0, -M_PI * static_cast<double>(k2) / n);
  }
  std::vector<cd> b(m, 0.0), sc;
  for (int k = 0; k < n; ++k) {
    b[k] = std::conj(t.chirp[k]);
    // The filter is even, so lag -k is stored at m - k. Lag 0 has no mirror, and b[m] would be out
    // of bounds.
    if (k) b[m - k] = std::conj(t.chirp[k]);
  }
  t.bhat.resize(m);
  fft_plan(t.pow2, b.data(), t.bhat.data(), sc);
  return t;
}

void transform(const Transform& T, const cd* x, cd* y, std::vector<cd>& work,
               std::vector<cd>& scratch) {
  if (!T.bluestein) {
    fft_plan(T.direct, x, y, scratch);
    return;
  }
  const int n = T.direct.n, m = T.pow2.n;
  // Rows share this buffer, so it is zeroed again each time: a must be zero from n to m, and the
  // previous row left data there.
  work.assign(2 * static_cast<size_t>(m), 0.0);
  cd* a = work.data();
  cd* A = work.data() + m;
  for (int k = 0; k < n; ++k) a[k] = x[k] * T.chirp[k];
  fft_plan(T.pow2, a, A, scratch);
  // Inverse through conjugation: ifft(v) = conj(fft(conj(v))) / m.
  for (int k = 0; k < m; ++k) A[k] = std::conj(A[k] * T.bhat[k]);
  fft_plan(T.pow2, A, a, scratch);
  for (int k = 0; k < n; ++k) y[k] = std::conj(a[k]) / static_cast<double>(m) * T.chirp[k];
}

}  // namespace

void RFFT::eval_cpu(const std::vector<array>& inputs, array& out) {
  const array& in = inputs[0];
  out.set_data(Data::allocate(out.nbytes()));
  if (out.size() == 0) return;
  const int axis = in.ndim() - 1;
  AxisView v = axis_view(in, axis);
  const int n = n_;
  const int64_t take = std::min<int64_t>(v.n, n);
  const int64_t bins = n / 2 + 1;
  const int64_t rows = static_cast<int64_t>(out.size()) / bins;
  const Transform T = make_transform(n);
  complex64_t* o = out.data<complex64_t>();
  // T is only read and is shared by all ranges, while the work buffers belong to one range and are
  // reused across its rows.
  parallel_for(static_cast<size_t>(rows), 1, [&](size_t r0, size_t r1) {
    std::vector<cd> x(n), y(n), work, scratch;
    std::vector<double> row(static_cast<size_t>(take));
    for (size_t r = r0; r < r1; ++r) {
      const int64_t off = row_offset(static_cast<int64_t>(r), v.outer_shape, v.outer_strides);
      if (take > 0) load_tile<double>(elem_ptr(in, off), in.dtype(), v.stride, take, row.data());
      for (int k = 0; k < n; ++k) x[k] = k < take ? cd(row[k], 0.0) : cd(0.0, 0.0);
      transform(T, x.data(), y.data(), work, scratch);
      complex64_t* dst = o + static_cast<int64_t>(r) * bins;
      // For real input the bins above n / 2 are conjugates of those kept, so they are dropped.
      for (int64_t k = 0; k < bins; ++k) {
        dst[k] = complex64_t(static_cast<float>(y[k].real()), static_cast<float>(y[k].imag()));
      }
    }
  });
}

}  // namespace detail

namespace fft {

array rfft(const array& a, int n, int axis, StreamOrDevice s) {
  if (a.dtype() == complex64) detail::op_fail("rfft", "Input must be real.");
  if (n <= 0) detail::op_fail("rfft", "Invalid FFT output size " + std::to_string(n) + ".");
  int ax = detail::normalize_axis(axis, a.ndim(), "rfft");
  // RFFT works along the last axis only, so another axis is swapped there and swapped back on the
  // result.
  array x = ax == a.ndim() - 1 ? a : swapaxes(a, ax, -1, s);
  Shape sh = x.shape();
  sh.back() = n / 2 + 1;
  array r(sh, complex64, std::make_shared<detail::RFFT>(to_stream(s), n), {x});
  return ax == a.ndim() - 1 ? r : swapaxes(r, ax, -1, s);
}

array rfft(const array& a, int axis, StreamOrDevice s) {
  int ax = detail::normalize_axis(axis, a.ndim(), "rfft");
  return rfft(a, a.shape(ax), ax, s);
}

}  // namespace fft
}  // namespace tensor
