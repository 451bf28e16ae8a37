// Shared pieces of the product, quantisation and fused-op kernels: argument errors, row
// conversion to f32, the one horizontal sum every kernel uses, and strided batch offsets.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "tensor/array.h"
#include "tensor/dtype.h"

namespace tensor::detail {

[[noreturn]] inline void mm_fail(const char* op, const std::string& msg) {
  throw std::invalid_argument(std::string("[") + op + "] " + msg);
}

// Lane order of the final reduction is fixed: every kernel that reduces an 8-lane
// accumulator calls this, so decode, prefill and tail paths agree to the bit.
inline float hsum8(__m256 v) {
  __m128 lo = _mm256_castps256_ps128(v);
  __m128 hi = _mm256_extractf128_ps(v, 1);
  __m128 s = _mm_add_ps(lo, hi);                  // l0+l4, l1+l5, l2+l6, l3+l7
  __m128 t = _mm_add_ps(s, _mm_movehl_ps(s, s));  // (l0+l4)+(l2+l6), (l1+l5)+(l3+l7)
  __m128 u = _mm_add_ss(t, _mm_movehdup_ps(t));
  return _mm_cvtss_f32(u);
}

// n elements at element stride `stride` of dtype `dt` into f32 (floating dtypes and the
// integer dtypes; complex is refused by the callers).
void load_f32(const void* src, Dtype dt, int64_t stride, int64_t n, float* dst);
// n f32 values rounded into dtype `dt` at element stride `stride`.
void store_f32(const float* src, Dtype dt, int64_t stride, int64_t n, void* dst);

inline float load_one_f32(const void* p, Dtype dt) {
  float f;
  load_f32(p, dt, 1, 1, &f);
  return f;
}

// Element offsets of every batch matrix of `a` (all dims but the last two) broadcast to
// `batch`, walking a's strides (0 where a broadcasts).
std::vector<int64_t> batch_offsets(const array& a, const Shape& batch, int trailing = 2);

inline const char* byte_ptr(const array& a) { return static_cast<const char*>(a.raw_data()); }

}  // namespace tensor::detail
