// AVX2/FMA kernels of the dense and affine-quantised products. Decode (few rows) reads each
// packed weight row once and unpacks it straight into registers; prefill unpacks a panel of
// rows to floats and runs a 4x3 register tile over it. Both perform, for every output, the
// same operations in the same order, so a row's result does not depend on the call's shape.
#include <immintrin.h>

// The register tiles rely on their small fixed loops being unrolled into registers.
#pragma GCC optimize("O3")

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include "tensor/detail/mm_common.h"
#include "tensor/detail/qmm.h"
#include "tensor/thread_pool.h"

namespace tensor::detail {
namespace {

// Below this many rows the product is bandwidth-bound and the weights are read in place.
constexpr int kDecodeRows = 8;
constexpr int kMR = 4;
constexpr int kNR = 3;

// Byte-shuffle and shift tables for widths whose codes straddle words: lane i takes the four
// bytes from (i*b)/8 and shifts right by (i*b)%8.
struct StraddleTable {
  __m256i shuffle;
  __m256i shift;
};

template <int B>
StraddleTable make_straddle() {
  alignas(32) uint8_t sh[32];
  alignas(32) int32_t sv[8];
  for (int i = 0; i < 8; ++i) {
    int start = (i * B) / 8;
    for (int j = 0; j < 4; ++j) {
      int byte = std::min(start + j, 15);
      sh[i % 4 * 4 + j + (i / 4) * 16] = static_cast<uint8_t>(byte);
    }
    sv[i] = (i * B) % 8;
  }
  return {_mm256_load_si256(reinterpret_cast<const __m256i*>(sh)),
          _mm256_load_si256(reinterpret_cast<const __m256i*>(sv))};
}

// Codes 8c..8c+7 of a row as floats. `rowbytes` bounds the reads: the straddling widths load
// 16 bytes at a time and go through a copy near the end of the row.
template <int B>
inline __m256 unpack8(const uint8_t* row, int64_t c, int64_t rowbytes) {
  if constexpr (B == 8) {
    __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + c * 8));
    return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(b));
  } else if constexpr (B == 4 || B == 2 || B == 1) {
    constexpr int per_word = 32 / B;
    constexpr int chunks_per_word = per_word / 8;
    uint32_t word;
    std::memcpy(&word, row + (c / chunks_per_word) * 4, 4);
    int base = static_cast<int>(c % chunks_per_word) * 8 * B;
    const __m256i sh = _mm256_setr_epi32(0 * B, 1 * B, 2 * B, 3 * B, 4 * B, 5 * B, 6 * B, 7 * B);
    __m256i v = _mm256_srlv_epi32(_mm256_set1_epi32(static_cast<int>(word)),
                                  _mm256_add_epi32(sh, _mm256_set1_epi32(base)));
    v = _mm256_and_si256(v, _mm256_set1_epi32((1 << B) - 1));
    return _mm256_cvtepi32_ps(v);
  } else {
    static const StraddleTable t = make_straddle<B>();
    int64_t off = c * B;
    __m128i bytes;
    if (off + 16 <= rowbytes) {
      bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + off));
    } else {
      alignas(16) uint8_t tmp[16] = {};
      std::memcpy(tmp, row + off, static_cast<size_t>(rowbytes - off));
      bytes = _mm_load_si128(reinterpret_cast<const __m128i*>(tmp));
    }
    __m256i v = _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(bytes), t.shuffle);
    v = _mm256_srlv_epi32(v, t.shift);
    v = _mm256_and_si256(v, _mm256_set1_epi32((1 << B) - 1));
    return _mm256_cvtepi32_ps(v);
  }
}

// Group sums of x, the same for every kernel: 8 lanes over the group's chunks, then hsum8.
void group_sums(const float* x, int64_t ldx, int M, int K, int G, float* xs) {
  int ng = K / G;
  for (int m = 0; m < M; ++m) {
    const float* xr = x + m * ldx;
    for (int g = 0; g < ng; ++g) {
      __m256 v = _mm256_setzero_ps();
      for (int k = g * G; k < (g + 1) * G; k += 8) v = _mm256_add_ps(v, _mm256_loadu_ps(xr + k));
      xs[m * ng + g] = hsum8(v);
    }
  }
}

// hsum of the code part plus sum_g bias_g * xsum_g, the latter 8 groups per lane step.
inline float finish(__m256 tot, const float* bias, const float* xs, int ng) {
  float bt = 0.0f;
  if (bias) {
    __m256 v = _mm256_setzero_ps();
    int g = 0;
    for (; g + 8 <= ng; g += 8) {
      v = _mm256_fmadd_ps(_mm256_loadu_ps(bias + g), _mm256_loadu_ps(xs + g), v);
    }
    bt = hsum8(v);
    for (; g < ng; ++g) bt = std::fma(bias[g], xs[g], bt);
  }
  return hsum8(tot) + bt;
}

// NW consecutive weight rows against MB rows of x, codes unpacked into registers. Several
// rows at once keep independent FMA chains in flight; each output's own chain is unchanged.
template <int B, int MB, int NW>
void qrows_decode(const uint8_t* w0, int64_t rowbytes, const float* sc, const float* bi, int ng,
                  const float* x, int64_t ldx, const float* xs, int G, float* y, int64_t ldy) {
  __m256 tot[MB][NW];
  for (int m = 0; m < MB; ++m)
    for (int n = 0; n < NW; ++n) tot[m][n] = _mm256_setzero_ps();
  const int cpg = G / 8;
  for (int g = 0; g < ng; ++g) {
    __m256 acc[MB][NW];
    for (int m = 0; m < MB; ++m)
      for (int n = 0; n < NW; ++n) acc[m][n] = _mm256_setzero_ps();
    for (int c = g * cpg; c < (g + 1) * cpg; ++c) {
      __m256 q[NW];
      for (int n = 0; n < NW; ++n) q[n] = unpack8<B>(w0 + n * rowbytes, c, rowbytes);
      for (int m = 0; m < MB; ++m) {
        __m256 xv = _mm256_loadu_ps(x + m * ldx + c * 8);
        for (int n = 0; n < NW; ++n) acc[m][n] = _mm256_fmadd_ps(q[n], xv, acc[m][n]);
      }
    }
    for (int n = 0; n < NW; ++n) {
      __m256 s = _mm256_set1_ps(sc[n * ng + g]);
      for (int m = 0; m < MB; ++m) tot[m][n] = _mm256_fmadd_ps(s, acc[m][n], tot[m][n]);
    }
  }
  for (int m = 0; m < MB; ++m)
    for (int n = 0; n < NW; ++n) {
      y[m * ldy + n] = finish(tot[m][n], bi ? bi + n * ng : nullptr, xs + m * ng, ng);
    }
}

template <int B, int NW>
void qrows_decode_m(int mb, const uint8_t* w0, int64_t rowbytes, const float* sc, const float* bi,
                    int ng, const float* x, int64_t ldx, const float* xs, int G, float* y,
                    int64_t ldy) {
  switch (mb) {
    case 4:
      return qrows_decode<B, 4, NW>(w0, rowbytes, sc, bi, ng, x, ldx, xs, G, y, ldy);
    case 3:
      return qrows_decode<B, 3, NW>(w0, rowbytes, sc, bi, ng, x, ldx, xs, G, y, ldy);
    case 2:
      return qrows_decode<B, 2, NW>(w0, rowbytes, sc, bi, ng, x, ldx, xs, G, y, ldy);
    default:
      return qrows_decode<B, 1, NW>(w0, rowbytes, sc, bi, ng, x, ldx, xs, G, y, ldy);
  }
}

// A kMR x kNR tile over one group: acc = codes * x, then tot += scale * acc.
template <int MR, int NR>
inline void qtile_group(const float* panel, int64_t ldp, const float* x, int64_t ldx, int k0,
                        int cpg, const float* s, float* tot) {
  __m256 acc[MR][NR];
  for (int m = 0; m < MR; ++m)
    for (int n = 0; n < NR; ++n) acc[m][n] = _mm256_setzero_ps();
  for (int c = 0; c < cpg; ++c) {
    int k = k0 + c * 8;
    __m256 wv[NR];
    for (int n = 0; n < NR; ++n) wv[n] = _mm256_loadu_ps(panel + n * ldp + k);
    for (int m = 0; m < MR; ++m) {
      __m256 xv = _mm256_loadu_ps(x + m * ldx + k);
      for (int n = 0; n < NR; ++n) acc[m][n] = _mm256_fmadd_ps(wv[n], xv, acc[m][n]);
    }
  }
  for (int m = 0; m < MR; ++m)
    for (int n = 0; n < NR; ++n) {
      float* t = tot + (m * kNR + n) * 8;
      _mm256_storeu_ps(t, _mm256_fmadd_ps(_mm256_set1_ps(s[n]), acc[m][n], _mm256_loadu_ps(t)));
    }
}

template <int MR>
inline void qtile_dispatch_n(int nr, const float* panel, int64_t ldp, const float* x, int64_t ldx,
                             int k0, int cpg, const float* s, float* tot) {
  switch (nr) {
    case 3:
      return qtile_group<MR, 3>(panel, ldp, x, ldx, k0, cpg, s, tot);
    case 2:
      return qtile_group<MR, 2>(panel, ldp, x, ldx, k0, cpg, s, tot);
    default:
      return qtile_group<MR, 1>(panel, ldp, x, ldx, k0, cpg, s, tot);
  }
}

void scales_row(const void* base, Dtype dt, int64_t row, int64_t lds, int ng, float* out) {
  const char* p = static_cast<const char*>(base) + row * lds * dt.size;
  load_f32(p, dt, 1, ng, out);
}

template <int B>
void qmm_t_bits(const QmmArgs& a) {
  const int ng = a.K / a.G;
  const int64_t rowbytes = a.ldw * 4;
  std::vector<float> xs(static_cast<size_t>(a.M) * ng);
  group_sums(a.x, a.ldx, a.M, a.K, a.G, xs.data());
  const uint8_t* wbase = reinterpret_cast<const uint8_t*>(a.w);

  if (a.M <= kDecodeRows) {
    constexpr int kNW = 4;
    parallel_for(a.N, 16, [&](size_t n0, size_t n1) {
      std::vector<float> sc(kNW * ng), bi(kNW * ng);
      for (size_t n = n0; n < n1; n += kNW) {
        int nw = static_cast<int>(std::min<size_t>(kNW, n1 - n));
        for (int r = 0; r < nw; ++r) {
          scales_row(a.scales, a.sdt, n + r, a.lds, ng, sc.data() + r * ng);
          if (a.biases) scales_row(a.biases, a.sdt, n + r, a.lds, ng, bi.data() + r * ng);
        }
        const float* bp = a.biases ? bi.data() : nullptr;
        const uint8_t* w0 = wbase + n * rowbytes;
        for (int m = 0; m < a.M; m += kMR) {
          int mb = std::min(kMR, a.M - m);
          const float* xm = a.x + m * a.ldx;
          const float* xsm = xs.data() + m * ng;
          float* ym = a.y + m * a.ldy + n;
          if (nw == 4 && mb <= 2) {
            qrows_decode_m<B, 4>(mb, w0, rowbytes, sc.data(), bp, ng, xm, a.ldx, xsm, a.G, ym,
                                 a.ldy);
          } else {
            for (int r = 0; r < nw; ++r) {
              qrows_decode_m<B, 1>(mb, w0 + r * rowbytes, rowbytes, sc.data() + r * ng,
                                   bp ? bp + r * ng : nullptr, ng, xm, a.ldx, xsm, a.G, ym + r,
                                   a.ldy);
            }
          }
        }
      }
    });
    return;
  }

  const size_t panels = (static_cast<size_t>(a.N) + kNR - 1) / kNR;
  const int cpg = a.G / 8;
  parallel_for(panels, 1, [&](size_t p0, size_t p1) {
    std::vector<float> panel(static_cast<size_t>(kNR) * a.K);
    std::vector<float> sc(static_cast<size_t>(kNR) * ng), bi(static_cast<size_t>(kNR) * ng);
    std::vector<float> tot(static_cast<size_t>(a.M) * kNR * 8);
    float s3[kNR];
    for (size_t p = p0; p < p1; ++p) {
      int n0 = static_cast<int>(p) * kNR;
      int nr = std::min(kNR, a.N - n0);
      for (int n = 0; n < nr; ++n) {
        const uint8_t* wrow = wbase + (n0 + n) * rowbytes;
        float* dst = panel.data() + static_cast<size_t>(n) * a.K;
        for (int c = 0; c < a.K / 8; ++c)
          _mm256_storeu_ps(dst + c * 8, unpack8<B>(wrow, c, rowbytes));
        scales_row(a.scales, a.sdt, n0 + n, a.lds, ng, sc.data() + n * ng);
        if (a.biases) scales_row(a.biases, a.sdt, n0 + n, a.lds, ng, bi.data() + n * ng);
      }
      std::fill(tot.begin(), tot.end(), 0.0f);
      // K is walked in blocks so the x rows of a block stay in cache across the tiles.
      const int kblock_groups = std::max(1, 512 / a.G);
      for (int gb = 0; gb < ng; gb += kblock_groups) {
        int ge = std::min(ng, gb + kblock_groups);
        for (int m = 0; m < a.M; m += kMR) {
          int mr = std::min(kMR, a.M - m);
          const float* xm = a.x + m * a.ldx;
          float* tm = tot.data() + static_cast<size_t>(m) * kNR * 8;
          for (int g = gb; g < ge; ++g) {
            for (int n = 0; n < nr; ++n) s3[n] = sc[n * ng + g];
            int k0 = g * a.G;
            switch (mr) {
              case 4:
                qtile_dispatch_n<4>(nr, panel.data(), a.K, xm, a.ldx, k0, cpg, s3, tm);
                break;
              case 3:
                qtile_dispatch_n<3>(nr, panel.data(), a.K, xm, a.ldx, k0, cpg, s3, tm);
                break;
              case 2:
                qtile_dispatch_n<2>(nr, panel.data(), a.K, xm, a.ldx, k0, cpg, s3, tm);
                break;
              default:
                qtile_dispatch_n<1>(nr, panel.data(), a.K, xm, a.ldx, k0, cpg, s3, tm);
            }
          }
        }
      }
      for (int m = 0; m < a.M; ++m) {
        for (int n = 0; n < nr; ++n) {
          const float* bp = a.biases ? bi.data() + n * ng : nullptr;
          a.y[m * a.ldy + n0 + n] =
              finish(_mm256_loadu_ps(tot.data() + (m * kNR + n) * 8), bp, xs.data() + m * ng, ng);
        }
      }
    }
  });
}

// Dense rows: the same lane layout over the whole (padded) K, one accumulator per output.
template <int MB>
void drow_decode(const float* brow, const float* a, int64_t lda, int Kp, float* c, int64_t ldc) {
  __m256 acc[MB];
  for (int m = 0; m < MB; ++m) acc[m] = _mm256_setzero_ps();
  for (int k = 0; k < Kp; k += 8) {
    __m256 b = _mm256_loadu_ps(brow + k);
    for (int m = 0; m < MB; ++m)
      acc[m] = _mm256_fmadd_ps(b, _mm256_loadu_ps(a + m * lda + k), acc[m]);
  }
  for (int m = 0; m < MB; ++m) c[m * ldc] = hsum8(acc[m]);
}

// 8 elements of a weight row as f32; `n` < 8 reads only n and zero-fills the rest.
template <typename T>
inline __m256 load8(const T* p, int n = 8) {
  if (n < 8) {
    alignas(32) T tmp[8] = {};
    std::memcpy(tmp, p, static_cast<size_t>(n) * sizeof(T));
    return load8(tmp);
  }
  if constexpr (std::is_same_v<T, float>) {
    return _mm256_loadu_ps(p);
  } else if constexpr (std::is_same_v<T, bfloat16_t>) {
    __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
  } else {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
}

template <typename T, int MB, int NW>
void drows_direct(const T* b0, int64_t ldb, const float* a, int64_t lda, int K, float* c,
                  int64_t ldc) {
  __m256 acc[MB][NW];
  for (int m = 0; m < MB; ++m)
    for (int n = 0; n < NW; ++n) acc[m][n] = _mm256_setzero_ps();
  for (int k = 0; k < K; k += 8) {
    int rem = std::min(8, K - k);
    __m256 b[NW];
    for (int n = 0; n < NW; ++n) b[n] = load8(b0 + n * ldb + k, rem);
    for (int m = 0; m < MB; ++m) {
      __m256 av = _mm256_loadu_ps(a + m * lda + k);
      for (int n = 0; n < NW; ++n) acc[m][n] = _mm256_fmadd_ps(b[n], av, acc[m][n]);
    }
  }
  for (int m = 0; m < MB; ++m)
    for (int n = 0; n < NW; ++n) c[m * ldc + n] = hsum8(acc[m][n]);
}

template <typename T, int NW>
void drows_direct_m(int mb, const T* b0, int64_t ldb, const float* a, int64_t lda, int K, float* c,
                    int64_t ldc) {
  switch (mb) {
    case 4:
      return drows_direct<T, 4, NW>(b0, ldb, a, lda, K, c, ldc);
    case 3:
      return drows_direct<T, 3, NW>(b0, ldb, a, lda, K, c, ldc);
    case 2:
      return drows_direct<T, 2, NW>(b0, ldb, a, lda, K, c, ldc);
    default:
      return drows_direct<T, 1, NW>(b0, ldb, a, lda, K, c, ldc);
  }
}

template <int MR, int NR>
void dtile(const float* bt, int64_t ldb, const float* a, int64_t lda, int Kp, float* c,
           int64_t ldc) {
  __m256 acc[MR][NR];
  for (int m = 0; m < MR; ++m)
    for (int n = 0; n < NR; ++n) acc[m][n] = _mm256_setzero_ps();
  for (int k = 0; k < Kp; k += 8) {
    __m256 wv[NR];
    for (int n = 0; n < NR; ++n) wv[n] = _mm256_loadu_ps(bt + n * ldb + k);
    for (int m = 0; m < MR; ++m) {
      __m256 xv = _mm256_loadu_ps(a + m * lda + k);
      for (int n = 0; n < NR; ++n) acc[m][n] = _mm256_fmadd_ps(wv[n], xv, acc[m][n]);
    }
  }
  for (int m = 0; m < MR; ++m)
    for (int n = 0; n < NR; ++n) c[m * ldc + n] = hsum8(acc[m][n]);
}

template <int MR>
void dtile_n(int nr, const float* bt, int64_t ldb, const float* a, int64_t lda, int Kp, float* c,
             int64_t ldc) {
  switch (nr) {
    case 3:
      return dtile<MR, 3>(bt, ldb, a, lda, Kp, c, ldc);
    case 2:
      return dtile<MR, 2>(bt, ldb, a, lda, Kp, c, ldc);
    default:
      return dtile<MR, 1>(bt, ldb, a, lda, Kp, c, ldc);
  }
}

// --- int8 activations ---------------------------------------------------------------

inline int32_t hsum_i32(__m256i v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4e));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xb1));
  return _mm_cvtsi128_si32(s);
}

// 32 codes of a row as bytes in code order.
template <int B>
inline __m256i codes32(const uint8_t* row, int64_t i) {
  if constexpr (B == 8) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i));
  } else {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i / 2));
    __m128i m = _mm_set1_epi8(0x0f);
    __m128i lo = _mm_and_si128(v, m), hi = _mm_and_si128(_mm_srli_epi16(v, 4), m);
    return _mm256_set_m128i(_mm_unpackhi_epi8(lo, hi), _mm_unpacklo_epi8(lo, hi));
  }
}

struct XInt8 {
  std::vector<int8_t> q;      // [M, K]
  std::vector<float> scale;   // [M, ng]
  std::vector<int32_t> qsum;  // [M, ng]: sum of the int8 codes
};

void quantize_x(const QmmArgs& a, XInt8& xq) {
  const int ng = a.K / a.G;
  xq.q.resize(static_cast<size_t>(a.M) * a.K);
  xq.scale.resize(static_cast<size_t>(a.M) * ng);
  xq.qsum.resize(static_cast<size_t>(a.M) * ng);
  for (int m = 0; m < a.M; ++m) {
    for (int g = 0; g < ng; ++g) {
      const float* x = a.x + m * a.ldx + g * a.G;
      float amax = 0.0f;
      for (int i = 0; i < a.G; ++i) amax = std::max(amax, std::fabs(x[i]));
      float inv = amax > 0.0f ? 127.0f / amax : 0.0f;
      int32_t s = 0;
      int8_t* q = xq.q.data() + static_cast<size_t>(m) * a.K + g * a.G;
      for (int i = 0; i < a.G; ++i) {
        int v = static_cast<int>(std::nearbyint(std::clamp(x[i] * inv, -127.0f, 127.0f)));
        q[i] = static_cast<int8_t>(v);
        s += v;
      }
      xq.scale[m * ng + g] = amax / 127.0f;
      xq.qsum[m * ng + g] = s;
    }
  }
}

template <int B, int NW>
void int8_rows(const uint8_t* w0, int64_t rowbytes, const float* sc, const float* bi, int ng, int G,
               const int8_t* xq, const float* xs_scale, const int32_t* xs_qsum, const float* xsum,
               float* y) {
  const __m256i ones = _mm256_set1_epi16(1);
  const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
  float tot[NW] = {};
  for (int g = 0; g < ng; ++g) {
    __m256i acc[NW];
    for (int n = 0; n < NW; ++n) acc[n] = _mm256_setzero_si256();
    for (int i = g * G; i < (g + 1) * G; i += 32) {
      __m256i xv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xq + i));
      for (int n = 0; n < NW; ++n) {
        __m256i c = codes32<B>(w0 + n * rowbytes, i);
        __m256i p;
        if constexpr (B == 8) {
          // (c - 128) as int8 against x: |.| <= 128 * 127 * 2 fits the 16-bit pair sums.
          __m256i cs = _mm256_xor_si256(c, flip);
          p = _mm256_maddubs_epi16(_mm256_abs_epi8(cs), _mm256_sign_epi8(xv, cs));
        } else {
          p = _mm256_maddubs_epi16(c, xv);
        }
        acc[n] = _mm256_add_epi32(acc[n], _mm256_madd_epi16(p, ones));
      }
    }
    for (int n = 0; n < NW; ++n) {
      int32_t isum = hsum_i32(acc[n]);
      if constexpr (B == 8) isum += 128 * xs_qsum[g];
      float d = xs_scale[g] * static_cast<float>(isum);
      tot[n] = std::fma(sc[n * ng + g], d, tot[n]);
    }
  }
  for (int n = 0; n < NW; ++n) {
    float bt = 0.0f;
    if (bi) {
      for (int g = 0; g < ng; ++g) bt = std::fma(bi[n * ng + g], xsum[g], bt);
    }
    y[n] = tot[n] + bt;
  }
}

template <int B>
void qmm_t_int8(const QmmArgs& a) {
  const int ng = a.K / a.G;
  const int64_t rowbytes = a.ldw * 4;
  std::vector<float> xs(static_cast<size_t>(a.M) * ng);
  group_sums(a.x, a.ldx, a.M, a.K, a.G, xs.data());
  XInt8 xq;
  quantize_x(a, xq);
  const uint8_t* wbase = reinterpret_cast<const uint8_t*>(a.w);
  constexpr int kNW = 4;
  parallel_for(a.N, 16, [&](size_t n0, size_t n1) {
    std::vector<float> sc(kNW * ng), bi(kNW * ng);
    float out[kNW];
    for (size_t n = n0; n < n1; n += kNW) {
      int nw = static_cast<int>(std::min<size_t>(kNW, n1 - n));
      for (int r = 0; r < nw; ++r) {
        scales_row(a.scales, a.sdt, n + r, a.lds, ng, sc.data() + r * ng);
        if (a.biases) scales_row(a.biases, a.sdt, n + r, a.lds, ng, bi.data() + r * ng);
      }
      const float* bp = a.biases ? bi.data() : nullptr;
      for (int m = 0; m < a.M; ++m) {
        const int8_t* xm = xq.q.data() + static_cast<size_t>(m) * a.K;
        const float* sx = xq.scale.data() + m * ng;
        const int32_t* qs = xq.qsum.data() + m * ng;
        const float* xsum = xs.data() + m * ng;
        if (nw == kNW) {
          int8_rows<B, kNW>(wbase + n * rowbytes, rowbytes, sc.data(), bp, ng, a.G, xm, sx, qs,
                            xsum, out);
        } else {
          for (int r = 0; r < nw; ++r) {
            int8_rows<B, 1>(wbase + (n + r) * rowbytes, rowbytes, sc.data() + r * ng,
                            bp ? bp + r * ng : nullptr, ng, a.G, xm, sx, qs, xsum, out + r);
          }
        }
        for (int r = 0; r < nw; ++r) a.y[m * a.ldy + n + r] = out[r];
      }
    }
  });
}

std::atomic<bool> g_int8{false};

}  // namespace

bool int8_activations() { return g_int8.load(std::memory_order_relaxed); }

void qmm_t(const QmmArgs& a) {
  if (a.M <= 0 || a.N <= 0) return;
  if (int8_activations() && (a.bits == 4 || a.bits == 8)) {
    return a.bits == 4 ? qmm_t_int8<4>(a) : qmm_t_int8<8>(a);
  }
  switch (a.bits) {
    case 1:
      return qmm_t_bits<1>(a);
    case 2:
      return qmm_t_bits<2>(a);
    case 3:
      return qmm_t_bits<3>(a);
    case 4:
      return qmm_t_bits<4>(a);
    case 5:
      return qmm_t_bits<5>(a);
    case 6:
      return qmm_t_bits<6>(a);
    case 8:
      return qmm_t_bits<8>(a);
    default:
      mm_fail("quantized_matmul", "bits must be one of 1, 2, 3, 4, 5, 6 or 8.");
  }
}

void unpack_codes(const uint32_t* row, int K, int bits, float* out) {
  const uint8_t* r = reinterpret_cast<const uint8_t*>(row);
  int64_t rowbytes = static_cast<int64_t>(K) * bits / 8;
  auto run = [&]<int B>() {
    for (int c = 0; c < K / 8; ++c) _mm256_storeu_ps(out + c * 8, unpack8<B>(r, c, rowbytes));
  };
  switch (bits) {
    case 1:
      return run.operator()<1>();
    case 2:
      return run.operator()<2>();
    case 3:
      return run.operator()<3>();
    case 4:
      return run.operator()<4>();
    case 5:
      return run.operator()<5>();
    case 6:
      return run.operator()<6>();
    case 8:
      return run.operator()<8>();
    default:
      mm_fail("dequantize", "bits must be one of 1, 2, 3, 4, 5, 6 or 8.");
  }
}

void gemm_t_direct(float* c, int64_t ldc, const float* a, int64_t lda, const void* bt, Dtype bdt,
                   int64_t ldb, int M, int N, int K) {
  if (M <= 0 || N <= 0) return;
  auto run = [&]<typename T>() {
    const T* b = static_cast<const T*>(bt);
    constexpr int kNW = 4;
    parallel_for(N, 16, [&](size_t n0, size_t n1) {
      for (size_t n = n0; n < n1; n += kNW) {
        int nw = static_cast<int>(std::min<size_t>(kNW, n1 - n));
        for (int m = 0; m < M; m += kMR) {
          int mb = std::min(kMR, M - m);
          const float* am = a + m * lda;
          float* cm = c + m * ldc + n;
          if (nw == kNW && mb <= 2) {
            drows_direct_m<T, kNW>(mb, b + n * ldb, ldb, am, lda, K, cm, ldc);
          } else {
            for (int r = 0; r < nw; ++r) {
              drows_direct_m<T, 1>(mb, b + (n + r) * ldb, ldb, am, lda, K, cm + r, ldc);
            }
          }
        }
      }
    });
  };
  if (bdt == float32) return run.operator()<float>();
  if (bdt == bfloat16) return run.operator()<bfloat16_t>();
  if (bdt == float16) return run.operator()<float16_t>();
  mm_fail("matmul", "direct rows must be float32, bfloat16 or float16.");
}

void gemm_t_f32(float* c, int64_t ldc, const float* a, int64_t lda, const float* bt, int64_t ldb,
                int M, int N, int Kp) {
  if (M <= 0 || N <= 0) return;
  if (M <= kDecodeRows) {
    parallel_for(N, 16, [&](size_t n0, size_t n1) {
      for (size_t n = n0; n < n1; ++n) {
        const float* br = bt + n * ldb;
        for (int m = 0; m < M; m += kMR) {
          int mb = std::min(kMR, M - m);
          const float* am = a + m * lda;
          float* cm = c + m * ldc + n;
          switch (mb) {
            case 4:
              drow_decode<4>(br, am, lda, Kp, cm, ldc);
              break;
            case 3:
              drow_decode<3>(br, am, lda, Kp, cm, ldc);
              break;
            case 2:
              drow_decode<2>(br, am, lda, Kp, cm, ldc);
              break;
            default:
              drow_decode<1>(br, am, lda, Kp, cm, ldc);
          }
        }
      }
    });
    return;
  }
  const size_t panels = (static_cast<size_t>(N) + kNR - 1) / kNR;
  parallel_for(panels, 1, [&](size_t p0, size_t p1) {
    for (size_t p = p0; p < p1; ++p) {
      int n0 = static_cast<int>(p) * kNR;
      int nr = std::min(kNR, N - n0);
      const float* bp = bt + n0 * ldb;
      for (int m = 0; m < M; m += kMR) {
        int mr = std::min(kMR, M - m);
        const float* am = a + m * lda;
        float* cm = c + m * ldc + n0;
        switch (mr) {
          case 4:
            dtile_n<4>(nr, bp, ldb, am, lda, Kp, cm, ldc);
            break;
          case 3:
            dtile_n<3>(nr, bp, ldb, am, lda, Kp, cm, ldc);
            break;
          case 2:
            dtile_n<2>(nr, bp, ldb, am, lda, Kp, cm, ldc);
            break;
          default:
            dtile_n<1>(nr, bp, ldb, am, lda, Kp, cm, ldc);
        }
      }
    }
  });
}

}  // namespace tensor::detail

namespace tensor {
bool set_qmm_int8_activations(bool on) { return detail::g_int8.exchange(on); }
}  // namespace tensor
