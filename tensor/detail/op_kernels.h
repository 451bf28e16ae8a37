// Helpers shared by the elementwise, reduction, indexing, sorting and random kernels: argument
// errors, axis normalisation, tile loads/stores with dtype conversion and AVX2 exp/log.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "tensor/array.h"
#include "tensor/detail/dispatch.h"
#include "tensor/detail/exp_core.h"
#include "tensor/detail/f32_rows.h"

namespace tensor::detail {

// Carries data through a kernel in three stages: load_tile widens stored elements to the compute
// type, the vector functions run on the tile, directly or through map8, and store_tile rounds the
// results to the output dtype. For work along one axis, axis_view separates that axis from the
// outer dims, row_offset finds where an outer row starts, and elem_ptr turns that offset into an
// address. Offsets and strides count elements up to that last step. Argument errors leave through
// op_fail as std::invalid_argument, and no state is kept between calls.
[[noreturn]] inline void op_fail(const char* op, const std::string& msg) {
  throw std::invalid_argument(std::string("[") + op + "] " + msg);
}

// With ndim 3, axis -1 becomes 2, while -4 becomes -1 and is refused. A 0-dim array refuses every
// axis. The message quotes the axis as the caller gave it.
inline int normalize_axis(int axis, int ndim, const char* op) {
  int a = axis < 0 ? axis + ndim : axis;
  if (a < 0 || a >= ndim) {
    op_fail(op, "Invalid axis " + std::to_string(axis) + " for array with " + std::to_string(ndim) +
                    " dimensions.");
  }
  return a;
}

// The type a kernel computes in for elements stored as T: half floats widen to float.
template <typename T>
struct Compute {
  using type = T;
};
template <>
struct Compute<float16_t> {
  using type = float;
};
template <>
struct Compute<bfloat16_t> {
  using type = float;
};
template <typename T>
using compute_t = typename Compute<T>::type;

inline bool is_half(Dtype d) { return d == float16 || d == bfloat16; }
inline bool is_float(Dtype d) { return is_half(d) || d == float32 || d == float64; }

// n elements at `src` (dtype `dt`, element stride `stride`, 0 = broadcast) as C into buf.
template <typename C>
void load_tile(const void* src, Dtype dt, int64_t stride, int64_t n, C* buf) {
  // The vector paths need contiguous half floats and a float target; broadcasts, wider strides and
  // other types fall through to the dispatch below.
  if constexpr (std::is_same_v<C, float>) {
    if (stride == 1 && dt == float16) {
      const uint16_t* p = static_cast<const uint16_t*>(src);
      int64_t i = 0;
      for (; i + 8 <= n; i += 8) {
        _mm256_storeu_ps(buf + i,
                         _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i))));
      }
      for (; i < n; ++i) buf[i] = f16_bits_to_f32(p[i]);
      return;
    }
    if (stride == 1 && dt == bfloat16) {
      const uint16_t* p = static_cast<const uint16_t*>(src);
      int64_t i = 0;
      for (; i + 8 <= n; i += 8) {
        // A bfloat16 is the upper half of a float32, so shifting it up 16 bits converts it
        // exactly: 0x3F80 becomes 0x3F800000, which is 1.0.
        __m256i w = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
        _mm256_storeu_ps(buf + i, _mm256_castsi256_ps(_mm256_slli_epi32(w, 16)));
      }
      for (; i < n; ++i) buf[i] = bf16_bits_to_f32(p[i]);
      return;
    }
  }
  dispatch(dt, [&]<typename T>() {
    const T* p = static_cast<const T*>(src);
    // A broadcast element is converted once and then fills the tile.
    if (stride == 0) {
      C v = convert_value<C>(p[0]);
      for (int64_t i = 0; i < n; ++i) buf[i] = v;
    } else if (stride == 1) {
      for (int64_t i = 0; i < n; ++i) buf[i] = convert_value<C>(p[i]);
    } else {
      for (int64_t i = 0; i < n; ++i) buf[i] = convert_value<C>(p[i * stride]);
    }
  });
}

// n contiguous C values into dst (dtype `dt`, contiguous), rounding to nearest even.
template <typename C>
void store_tile(const C* buf, int64_t n, void* dst, Dtype dt) {
  // Only float tiles have run converters for the half types; a double tile stored to a half type
  // is converted element by element below.
  if constexpr (std::is_same_v<C, float>) {
    if (dt == float16) return f32_to_f16_run(buf, static_cast<float16_t*>(dst), n);
    if (dt == bfloat16) return f32_to_bf16_run(buf, static_cast<bfloat16_t*>(dst), n);
  }
  dispatch(dt, [&]<typename T>() {
    T* p = static_cast<T*>(dst);
    for (int64_t i = 0; i < n; ++i) p[i] = convert_value<T>(buf[i]);
  });
}

// --- AVX2 transcendentals (float32) --------------------------------------------------------

// exp with about 1 ulp error; NaN stays NaN, overflow gives inf, deep underflow 0.
inline __m256 exp8(__m256 x) {
  const __m256 hi = _mm256_set1_ps(88.7228391f), lo = _mm256_set1_ps(-103.972084f);
  // The masks come from the unclamped x. max_ps returns its second operand for a NaN, so xc holds
  // lo in that lane and only the last blend brings the NaN back.
  __m256 nanmask = _mm256_cmp_ps(x, x, _CMP_UNORD_Q);
  __m256 over = _mm256_cmp_ps(x, hi, _CMP_GT_OQ);
  __m256 under = _mm256_cmp_ps(x, lo, _CMP_LT_OQ);
  __m256 xc = _mm256_min_ps(_mm256_max_ps(x, lo), hi);
  __m256 n;
  __m256 p = exp_reduced(xc, &n);
  // 2^n in two factors so that n below -126 still scales into the subnormal range.
  __m256i ni = _mm256_cvtps_epi32(n);
  // At the clamps n is about 128 and -150, and neither fits a single float exponent. Halves do:
  // 128 splits into 64 and 64, -149 into -75 and -74. The first product stays normal, so a
  // subnormal result is rounded only once, by the second.
  __m256i n1 = _mm256_srai_epi32(ni, 1);
  __m256i n2 = _mm256_sub_epi32(ni, n1);
  __m256i b = _mm256_set1_epi32(127);
  __m256 s1 = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(n1, b), 23));
  __m256 s2 = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(n2, b), 23));
  __m256 y = _mm256_mul_ps(_mm256_mul_ps(p, s1), s2);
  y = _mm256_blendv_ps(y, _mm256_set1_ps(__builtin_inff()), over);
  y = _mm256_blendv_ps(y, _mm256_setzero_ps(), under);
  return _mm256_blendv_ps(y, x, nanmask);
}

// Natural log: negative or NaN gives NaN, 0 gives -inf, inf stays inf.
inline __m256 log8(__m256 x) {
  const __m256 one = _mm256_set1_ps(1.0f);
  // -0.0 is not below zero, so it misses this mask and gives -inf through the zero mask.
  __m256 nanmask = _mm256_or_ps(_mm256_cmp_ps(x, x, _CMP_UNORD_Q),
                                _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_LT_OQ));
  __m256 zero = _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_EQ_OQ);
  __m256 inf = _mm256_cmp_ps(x, _mm256_set1_ps(__builtin_inff()), _CMP_EQ_OQ);
  // Subnormals: scale by 2^23 first.
  __m256 sub = _mm256_cmp_ps(x, _mm256_set1_ps(1.17549435e-38f), _CMP_LT_OQ);
  // The sub mask also catches zero and negative lanes; their values are meaningless from here on
  // and are replaced by the final blends.
  __m256 xs = _mm256_blendv_ps(x, _mm256_mul_ps(x, _mm256_set1_ps(8388608.0f)), sub);
  __m256 eadj = _mm256_blendv_ps(_mm256_setzero_ps(), _mm256_set1_ps(23.0f), sub);
  __m256i bits = _mm256_castps_si256(xs);
  // For x = 8 the biased exponent is 130, so e = 3 and the mantissa below becomes 1.0.
  __m256 e =
      _mm256_cvtepi32_ps(_mm256_sub_epi32(_mm256_srli_epi32(bits, 23), _mm256_set1_epi32(127)));
  e = _mm256_sub_ps(e, eadj);
  __m256 m = _mm256_castsi256_ps(_mm256_or_si256(
      _mm256_and_si256(bits, _mm256_set1_epi32(0x7fffff)), _mm256_set1_epi32(0x3f800000)));
  // Halving mantissas above sqrt(2) keeps f within about -0.293 to 0.414, where the polynomial is
  // accurate. For x = 1.75, m becomes 0.875, e becomes 1 and f is -0.125.
  __m256 big = _mm256_cmp_ps(m, _mm256_set1_ps(1.41421356f), _CMP_GT_OQ);
  m = _mm256_blendv_ps(m, _mm256_mul_ps(m, _mm256_set1_ps(0.5f)), big);
  e = _mm256_add_ps(e, _mm256_and_ps(big, one));
  __m256 f = _mm256_sub_ps(m, one);
  __m256 z = _mm256_mul_ps(f, f);
  __m256 p = _mm256_set1_ps(7.0376836292E-2f);
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(-1.1514610310E-1f));
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(1.1676998740E-1f));
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(-1.2420140846E-1f));
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(1.4249322787E-1f));
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(-1.6668057665E-1f));
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(2.0000714765E-1f));
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(-2.4999993993E-1f));
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(3.3333331174E-1f));
  __m256 y = _mm256_mul_ps(_mm256_mul_ps(p, f), z);
  // ln 2 is split into 0.693359375 and -2.12194440e-4. The small part joins the small terms first
  // and the large part is added last, so the low bits are not lost. The sum being built is f -
  // f*f/2 + f^3*P(f) + e*ln 2.
  y = _mm256_fmadd_ps(e, _mm256_set1_ps(-2.12194440e-4f), y);
  y = _mm256_fnmadd_ps(_mm256_set1_ps(0.5f), z, y);
  __m256 r = _mm256_add_ps(f, y);
  r = _mm256_fmadd_ps(e, _mm256_set1_ps(0.693359375f), r);
  r = _mm256_blendv_ps(r, _mm256_set1_ps(-__builtin_inff()), zero);
  r = _mm256_blendv_ps(r, x, inf);
  // This blend comes last because negative lanes have gone through the arithmetic above with a
  // sign bit in their exponent.
  return _mm256_blendv_ps(r, _mm256_set1_ps(__builtin_nanf("")), nanmask);
}

// Applies a vector function over n floats (the tail goes through a padded register).
template <typename F>
inline void map8(const float* in, float* out, int64_t n, F&& f) {
  // For n = 11, one full register is followed by three copied lanes and five zero lanes whose
  // results are dropped. f must therefore treat lanes independently and accept zeros. Each block
  // is loaded before it is stored, so out may be the same pointer as in.
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(out + i, f(_mm256_loadu_ps(in + i)));
  if (i < n) {
    alignas(32) float t[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    std::memcpy(t, in + i, static_cast<size_t>(n - i) * sizeof(float));
    _mm256_store_ps(t, f(_mm256_load_ps(t)));
    std::memcpy(out + i, t, static_cast<size_t>(n - i) * sizeof(float));
  }
}

// Goes through exp8 so that a single value gets the same bits as a vector lane.
inline float exp_scalar(float x) {
  alignas(32) float t[8] = {x, 0, 0, 0, 0, 0, 0, 0};
  _mm256_store_ps(t, exp8(_mm256_load_ps(t)));
  return t[0];
}

// Horizontal helpers.
inline float hsum8(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
  return _mm_cvtss_f32(s);
}
inline float hmax8(__m256 v) {
  // max_ps returns its second operand when either is NaN, so a NaN in lane 7 reaches the result
  // but one in lane 0 is dropped. The result cannot serve as a NaN test.
  __m128 s = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_max_ps(s, _mm_movehl_ps(s, s));
  s = _mm_max_ss(s, _mm_shuffle_ps(s, s, 1));
  return _mm_cvtss_f32(s);
}

// A view of `a` with `axis` moved last, as (outer shape/strides, inner length and stride).
struct AxisView {
  Shape outer_shape;
  Strides outer_strides;
  int64_t n = 1;
  int64_t stride = 1;
};
// axis must already be normalised, since -1 would match no dim in the loop. Shape {2, 3, 4} with
// axis 1 gives outer shape {2, 4} and n = 3; a 1-D array gives an empty outer shape, for which
// row_offset returns 0.
inline AxisView axis_view(const array& a, int axis) {
  AxisView v;
  for (int i = 0; i < a.ndim(); ++i) {
    if (i == axis) continue;
    v.outer_shape.push_back(a.shape(i));
    v.outer_strides.push_back(a.strides(i));
  }
  v.n = a.shape(axis);
  v.stride = a.strides(axis);
  return v;
}
// Element offset of outer row `r` in a row-major walk of (shape, strides).
inline int64_t row_offset(int64_t r, const Shape& shape, const Strides& strides) {
  int64_t off = 0;
  // Peels r from the last dim outwards. With shape {2, 4}, strides {12, 1} and r = 6, the last dim
  // gives 2 and leaves r = 1, the first adds 12, and the offset is 14. Every dim must be non-zero
  // because it is a divisor.
  for (int i = static_cast<int>(shape.size()) - 1; i >= 0; --i) {
    off += (r % shape[i]) * strides[i];
    r /= shape[i];
  }
  return off;
}

// The item size is cast to a signed type so that a negative offset stays negative in the product.
inline const char* elem_ptr(const array& a, int64_t offset) {
  return static_cast<const char*>(a.raw_data()) + offset * static_cast<int64_t>(a.itemsize());
}

}  // namespace tensor::detail
