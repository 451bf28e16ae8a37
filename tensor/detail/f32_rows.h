// Contiguous f32 runs rounded to the 16-bit floating dtypes, 8 at a time: the same bits as the
// scalar conversions (round to nearest even; a bfloat16 NaN keeps its sign and becomes quiet).
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "tensor/dtype.h"

namespace tensor::detail {

inline void f32_to_f16_run(const float* src, float16_t* dst, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(src + i), _MM_FROUND_TO_NEAREST_INT);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), h);
  }
  for (; i < n; ++i) dst[i] = float16_t(src[i]);
}

// Eight f32 values rounded to bfloat16, each in the high half of its lane (the low half is
// what rounding left there: shift or mask it away).
inline __m256i bf16_rounded_high(__m256 v) {
  const __m256i x = _mm256_castps_si256(v);
  const __m256i lsb = _mm256_and_si256(_mm256_srli_epi32(x, 16), _mm256_set1_epi32(1));
  const __m256i r = _mm256_add_epi32(x, _mm256_add_epi32(_mm256_set1_epi32(0x7fff), lsb));
  const __m256i nan = _mm256_cmpgt_epi32(_mm256_and_si256(x, _mm256_set1_epi32(0x7fffffff)),
                                         _mm256_set1_epi32(0x7f800000));
  return _mm256_blendv_epi8(r, _mm256_or_si256(x, _mm256_set1_epi32(0x400000)), nan);
}

inline void f32_to_bf16_run(const float* src, bfloat16_t* dst, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i r = _mm256_srli_epi32(bf16_rounded_high(_mm256_loadu_ps(src + i)), 16);
    __m128i packed = _mm_packus_epi32(_mm256_castsi256_si128(r), _mm256_extracti128_si256(r, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), packed);
  }
  for (; i < n; ++i) dst[i] = bfloat16_t(src[i]);
}

}  // namespace tensor::detail
