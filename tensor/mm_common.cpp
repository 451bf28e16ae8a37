// Row conversion helpers and batch offsets shared by the product and fused-op kernels.
#include "tensor/detail/mm_common.h"

#include "tensor/detail/dispatch.h"
#include "tensor/detail/f32_rows.h"

namespace tensor::detail {

// Reads n elements, `stride` elements (not bytes) apart, into packed floats. The packed float32,
// bfloat16 and float16 cases have their own fast paths; the rest, strided half precision included,
// goes through the typed loop at the end.
void load_f32(const void* src, Dtype dt, int64_t stride, int64_t n, float* dst) {
  if (n <= 0) return;  // empty arrays may have no buffer at all
  if (dt == float32 && stride == 1) {
    std::memcpy(dst, src, n * sizeof(float));
    return;
  }
  if (dt == bfloat16 && stride == 1) {
    const uint16_t* s = static_cast<const uint16_t*>(src);
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
      __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
      // A bfloat16 is the upper half of a float32, so widening and shifting by 16 bits is exact:
      // 0x3F80 becomes 0x3F800000, which is 1.0.
      __m256i w = _mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16);
      _mm256_storeu_ps(dst + i, _mm256_castsi256_ps(w));
    }
    for (; i < n; ++i) dst[i] = bf16_bits_to_f32(s[i]);
    return;
  }
  if (dt == float16 && stride == 1) {
    const uint16_t* s = static_cast<const uint16_t*>(src);
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
      __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
      _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(h));
    }
    // The last n % 8 elements are converted singly, so nothing past the end of the source is read.
    for (; i < n; ++i) dst[i] = static_cast<float>(float16_t::from_bits(s[i]));
    return;
  }
  dispatch(dt, [&]<typename T>() {
    if constexpr (std::is_same_v<T, complex64_t>) {
      mm_fail("load", "complex inputs are not supported.");
    } else {
      const T* s = static_cast<const T*>(src);
      for (int64_t i = 0; i < n; ++i) dst[i] = convert_value<float>(s[i * stride]);
    }
  });
}

// The mirror of load_f32: the source is packed and the stride applies to the destination, whose
// elements in between stay untouched.
void store_f32(const float* src, Dtype dt, int64_t stride, int64_t n, void* dst) {
  if (n <= 0) return;
  if (dt == float32 && stride == 1) {
    std::memcpy(dst, src, n * sizeof(float));
    return;
  }
  if (dt == bfloat16 && stride == 1) return f32_to_bf16_run(src, static_cast<bfloat16_t*>(dst), n);
  if (dt == float16 && stride == 1) return f32_to_f16_run(src, static_cast<float16_t*>(dst), n);
  dispatch(dt, [&]<typename T>() {
    if constexpr (std::is_same_v<T, complex64_t>) {
      mm_fail("store", "complex outputs are not supported.");
    } else {
      T* d = static_cast<T*>(dst);
      for (int64_t i = 0; i < n; ++i) d[i * stride] = convert_value<T>(src[i]);
    }
  });
}

// Gives, for each batch index in row-major order, the element offset of its matrix relative to the
// array's own start. With batch (2,3) and an input of batch shape (3) and stride S the result is
// 0, S, 2S, 0, S, 2S.
std::vector<int64_t> batch_offsets(const array& a, const Shape& batch, int trailing) {
  int nb = static_cast<int>(batch.size());
  int abatch = a.ndim() - trailing;
  size_t count = 1;
  // No batch dimensions leave the count at 1, a single offset of 0; a zero dimension gives an
  // empty list.
  for (int d : batch) count *= static_cast<size_t>(d);
  std::vector<int64_t> out(count, 0);
  std::vector<int64_t> st(nb, 0);
  for (int i = 0; i < abatch; ++i) {
    int bd = nb - abatch + i;
    // Dimensions are aligned from the right. Missing and unit ones keep stride 0, so the same
    // matrix is reused along them.
    if (a.shape(i) != 1) st[bd] = a.strides()[i];
  }
  std::vector<int32_t> idx(nb, 0);
  for (size_t c = 0; c < count; ++c) {
    int64_t off = 0;
    for (int d = 0; d < nb; ++d) off += idx[d] * st[d];
    out[c] = off;
    // Counts like an odometer: the last dimension advances first, and one that reaches its size
    // returns to 0 and carries to the left.
    for (int d = nb - 1; d >= 0; --d) {
      if (++idx[d] < batch[d]) break;
      idx[d] = 0;
    }
  }
  return out;
}

}  // namespace tensor::detail
