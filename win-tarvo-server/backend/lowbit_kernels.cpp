// Host kernels of the affine 1-bit and ternary formats (AVX2, rows split over the framework's
// pool), the host dispatcher, the array-level 1-bit dequantisation and the GPU entry points.
#include "win-tarvo-server/backend/lowbit_kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

#include "win-tarvo-server/accounting/eval_accounting.h"

namespace mx = ::tensor;

namespace quon {
namespace {

// Multiplies float rows by weights packed as single bits or 2-bit ternary codes, with one scale,
// and for 1-bit one bias, per group of G columns. The host functions check the sizes, cut the
// output rows into tiles for the pool, and run AVX2 kernels that keep eight lane sums per output
// until lane_total folds them. qmm_dispatch picks the kernel by format, and affine1_dequant wraps
// the expansion to floats in a primitive. The Metal run functions check sizes and then throw. The
// attribute enables AVX2 and FMA per function, so callers need a CPU with both.
#define QUON_AVX2 __attribute__((target("avx2,fma")))

// Rows of a product handled together: their sums are independent chains, which hides the
// latency of the adds; the order within each output stays the one of the header.
constexpr int kRowTile = 4;

QUON_AVX2 inline float lane_total(__m256 v) {
  // The order is fixed, because another one could round differently. Lanes holding 1 to 8 give 6,
  // 8, 10, 12, then 16 and 20, then 36.
  const __m128 lo = _mm256_castps256_ps128(v);
  const __m128 hi = _mm256_extractf128_ps(v, 1);
  const __m128 a = _mm_add_ps(lo, hi);                  // 0+4, 1+5, 2+6, 3+7
  const __m128 b = _mm_add_ps(a, _mm_movehl_ps(a, a));  // (0+4)+(2+6), (1+5)+(3+7)
  const __m128 c = _mm_add_ss(b, _mm_shuffle_ps(b, b, 1));
  return _mm_cvtss_f32(c);
}

// Lane l of octet o of a 1-bit word (broadcast to every lane): all ones when bit 8o + l is set.
QUON_AVX2 inline __m256 bit_mask(__m256i word, int octet) {
  // Lane 2 of octet 1 tests 4 << 8, which is bit 10. Comparing with sel itself, not with zero,
  // turns a set bit into all ones, and equality also works for bit 31, the sign bit of the lane.
  const __m256i sel = _mm256_slli_epi32(_mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128), 8 * octet);
  return _mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_and_si256(word, sel), sel));
}

// Lane l of octet o of a ternary word (broadcast to every lane) applied to x: kTernary of code
// 8o + l times x, exactly (a sign flip or a zero), with lane-local compares only.
QUON_AVX2 inline __m256 ternary_times(__m256i word, int octet, __m256 x) {
  // pair covers both bits of a code and low only the lower one: lane 2 of octet 1 looks at bits 20
  // and 21.
  const __m256i pair = _mm256_slli_epi32(
      _mm256_setr_epi32(3, 3 << 2, 3 << 4, 3 << 6, 3 << 8, 3 << 10, 3 << 12, 3 << 14), 16 * octet);
  const __m256i low = _mm256_slli_epi32(
      _mm256_setr_epi32(1, 1 << 2, 1 << 4, 1 << 6, 1 << 8, 1 << 10, 1 << 12, 1 << 14), 16 * octet);
  const __m256i zero = _mm256_setzero_si256();
  const __m256 minus = _mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_and_si256(word, pair), zero));
  // Code 0 has both bits clear and gives -x, code 2 gives +x, and codes 1 and 3 have the low bit
  // set and are masked to +0.
  const __m256 even = _mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_and_si256(word, low), zero));
  const __m256 sign = _mm256_and_ps(minus, _mm256_set1_ps(-0.0f));
  return _mm256_and_ps(even, _mm256_xor_ps(x, sign));
}

// Lane l of octet o of a ternary word (broadcast to every lane): kTernary of code 8o + l.
QUON_AVX2 inline __m256 ternary_values(__m256i word, int octet) {
  return ternary_times(word, octet, _mm256_set1_ps(1.0f));
}

// A word in every lane, straight from memory.
QUON_AVX2 inline __m256i splat(const uint32_t* w) {
  return _mm256_set1_epi32(static_cast<int32_t>(*w));
}

size_t grain_for(int64_t work_per_item) {
  // A chunk aims at 65536 units of work: 4096 per item gives 16 items. The inner max avoids a
  // division by zero and the outer one keeps a chunk at one item or more.
  constexpr int64_t kChunkWork = 1 << 16;
  return static_cast<size_t>(
      std::max<int64_t>(1, kChunkWork / std::max<int64_t>(1, work_per_item)));
}

// The first test rejects a zero or negative G before any modulo by G. Together the three make K a
// multiple of per_word as well; K = 96 with G = 64 fails, since 32 columns would be left over.
bool usable(int K, int G, int per_word) { return G >= per_word && G % per_word == 0 && K % G == 0; }

// nr rows from nb, a compile-time count so that the sums stay in registers.
template <int nr>
QUON_AVX2 void affine1_tile(float* y, const float* x, const float* xsum, const uint32_t* w,
                            const float* scales, const float* biases, int M, int N, int K, int G,
                            int nb) {
  // A weight is bit * scale + bias, so a group adds scale times the sum of the selected x plus
  // bias times the sum of all its x; the second sum comes ready in xsum. K = 128 with G = 64 makes
  // 4 words in 2 groups of 2.
  const int words = K / 32, groups = K / G, per_group = G / 32;
  {
    for (int m = 0; m < M; ++m) {
      const float* xm = x + static_cast<int64_t>(m) * K;
      __m256 tot[nr];
      for (int r = 0; r < nr; ++r) tot[r] = _mm256_setzero_ps();
      for (int g = 0; g < groups; ++g) {
        __m256 dot[nr];
        for (int r = 0; r < nr; ++r) dot[r] = _mm256_setzero_ps();
        for (int jw = 0; jw < per_group; ++jw) {
          const int j = g * per_group + jw;
          __m256 xv[4];
          for (int o = 0; o < 4; ++o) xv[o] = _mm256_loadu_ps(xm + 32 * j + 8 * o);
          for (int r = 0; r < nr; ++r) {
            const __m256i word = splat(w + static_cast<int64_t>(nb + r) * words + j);
            for (int o = 0; o < 4; ++o) {
              // The mask keeps x where the bit is set and gives +0 elsewhere, so no multiplication
              // is needed.
              dot[r] = _mm256_add_ps(dot[r], _mm256_and_ps(bit_mask(word, o), xv[o]));
            }
          }
        }
        // Eight lane sums for input row m and group g, laid out as lane_sums wrote them; m counts
        // from the start of the block, so xsum must be advanced along with x.
        const __m256 xs = _mm256_loadu_ps(xsum + (static_cast<int64_t>(m) * groups + g) * 8);
        for (int r = 0; r < nr; ++r) {
          const int64_t at = static_cast<int64_t>(nb + r) * groups + g;
          const __m256 s = _mm256_set1_ps(scales[at]);
          const __m256 c = _mm256_set1_ps(biases[at]);
          tot[r] = _mm256_add_ps(tot[r], _mm256_fmadd_ps(s, dot[r], _mm256_mul_ps(c, xs)));
        }
      }
      // The lanes are folded once, after the last group. N is the stride even inside a tile, so
      // tiles on different threads write separate columns of y.
      for (int r = 0; r < nr; ++r) y[static_cast<int64_t>(m) * N + nb + r] = lane_total(tot[r]);
    }
  }
}

template <int nr>
QUON_AVX2 void ternary_tile(float* y, const float* x, const uint32_t* w, const float* scales, int M,
                            int N, int K, int G, int nb) {
  // Same walk as affine1_tile, but 16 codes fill a word and there is no bias, so no input sums are
  // needed.
  const int words = K / 16, groups = K / G, per_group = G / 16;
  {
    for (int m = 0; m < M; ++m) {
      const float* xm = x + static_cast<int64_t>(m) * K;
      __m256 tot[nr];
      for (int r = 0; r < nr; ++r) tot[r] = _mm256_setzero_ps();
      for (int g = 0; g < groups; ++g) {
        __m256 d[nr];
        for (int r = 0; r < nr; ++r) d[r] = _mm256_setzero_ps();
        for (int jw = 0; jw < per_group; ++jw) {
          const int j = g * per_group + jw;
          const __m256 x0 = _mm256_loadu_ps(xm + 16 * j), x1 = _mm256_loadu_ps(xm + 16 * j + 8);
          for (int r = 0; r < nr; ++r) {
            const __m256i word = splat(w + static_cast<int64_t>(nb + r) * words + j);
            // d + t·x with t in {-1, 0, +1} is d plus x, minus x or plus a zero: the same bits
            // as the fused form, since the running sum starts at +0 and never becomes -0.
            d[r] = _mm256_add_ps(d[r], ternary_times(word, 0, x0));
            d[r] = _mm256_add_ps(d[r], ternary_times(word, 1, x1));
          }
        }
        for (int r = 0; r < nr; ++r) {
          const __m256 s = _mm256_set1_ps(scales[static_cast<int64_t>(nb + r) * groups + g]);
          tot[r] = _mm256_fmadd_ps(d[r], s, tot[r]);
        }
      }
      for (int r = 0; r < nr; ++r) y[static_cast<int64_t>(m) * N + nb + r] = lane_total(tot[r]);
    }
  }
}

// The same sums over weight rows decoded once to -1, 0 and +1 (t, nr rows of K floats): for
// products over several input rows. fma(t, x, d) gives the bits of the add above.
template <int nr>
QUON_AVX2 void ternary_tile_decoded(float* y, const float* xm, const float* t, const float* scales,
                                    int K, int G, int nb) {
  const int groups = K / G;
  __m256 tot[nr];
  for (int r = 0; r < nr; ++r) tot[r] = _mm256_setzero_ps();
  for (int g = 0; g < groups; ++g) {
    __m256 d[nr];
    for (int r = 0; r < nr; ++r) d[r] = _mm256_setzero_ps();
    for (int k = g * G; k < (g + 1) * G; k += 8) {
      const __m256 xv = _mm256_loadu_ps(xm + k);
      for (int r = 0; r < nr; ++r) {
        // t holds only the current block, so its row index starts at 0, while y and scales below
        // use the absolute row nb + r.
        d[r] = _mm256_fmadd_ps(_mm256_loadu_ps(t + static_cast<int64_t>(r) * K + k), xv, d[r]);
      }
    }
    for (int r = 0; r < nr; ++r) {
      const __m256 s = _mm256_set1_ps(scales[static_cast<int64_t>(nb + r) * groups + g]);
      tot[r] = _mm256_fmadd_ps(d[r], s, tot[r]);
    }
  }
  for (int r = 0; r < nr; ++r) y[nb + r] = lane_total(tot[r]);
}

// Writes rows r0 to r1 - 1 to the start of t, 16 floats per word, so t needs (r1 - r0) * K floats.
QUON_AVX2 void ternary_decode_rows(float* t, const uint32_t* w, int K, int r0, int r1) {
  const int words = K / 16;
  for (int r = r0; r < r1; ++r) {
    float* o = t + static_cast<int64_t>(r - r0) * K;
    for (int j = 0; j < words; ++j) {
      const __m256i word = splat(w + static_cast<int64_t>(r) * words + j);
      _mm256_storeu_ps(o + 16 * j, ternary_values(word, 0));
      _mm256_storeu_ps(o + 16 * j + 8, ternary_values(word, 1));
    }
  }
}

// Weight rows decoded per block for products over several input rows; 16 rows of K = 4096 are
// 256 KiB, which stays in a core's cache while every input row passes over them.
constexpr int kDecodedRows = 16;

void ternary_rows_decoded(float* y, const float* x, const uint32_t* w, const float* scales, int M,
                          int N, int K, int G, int n0, int n1) {
  // Kept per thread, so that pool threads neither share it nor allocate at every call;
  // ternary_decode_rows overwrites each row before it is read, so old contents do not matter.
  thread_local std::vector<float> decoded;
  decoded.resize(static_cast<size_t>(kDecodedRows) * K);
  for (int b0 = n0; b0 < n1; b0 += kDecodedRows) {
    const int b1 = std::min(n1, b0 + kDecodedRows);
    ternary_decode_rows(decoded.data(), w, K, b0, b1);
    // Every input row passes over the decoded block before the next block is decoded, so one
    // decoding serves M rows.
    for (int m = 0; m < M; ++m) {
      float* ym = y + static_cast<int64_t>(m) * N;
      const float* xm = x + static_cast<int64_t>(m) * K;
      int nb = b0;
      for (; nb + kRowTile <= b1; nb += kRowTile) {
        ternary_tile_decoded<kRowTile>(ym, xm, decoded.data() + static_cast<int64_t>(nb - b0) * K,
                                       scales, K, G, nb);
      }
      for (; nb < b1; ++nb) {
        ternary_tile_decoded<1>(ym, xm, decoded.data() + static_cast<int64_t>(nb - b0) * K, scales,
                                K, G, nb);
      }
    }
  }
}

// Input rows are taken a block at a time, so that a block of x stays in cache while the thread's
// weight rows pass over it; each output is still one uninterrupted pass in the fixed order.
constexpr int kInputBlock = 16;

void affine1_rows(float* y, const float* x, const float* xsum, const uint32_t* w,
                  const float* scales, const float* biases, int M, int N, int K, int G, int n0,
                  int n1) {
  const int groups = K / G;
  for (int m0 = 0; m0 < M; m0 += kInputBlock) {
    const int mc = std::min(kInputBlock, M - m0);
    float* yb = y + static_cast<int64_t>(m0) * N;
    const float* xb = x + static_cast<int64_t>(m0) * K;
    // xsum has groups * 8 floats per input row, so its block starts at m0 times that.
    const float* sb = xsum + static_cast<int64_t>(m0) * groups * 8;
    int nb = n0;
    for (; nb + kRowTile <= n1; nb += kRowTile) {
      affine1_tile<kRowTile>(yb, xb, sb, w, scales, biases, mc, N, K, G, nb);
    }
    for (; nb < n1; ++nb) affine1_tile<1>(yb, xb, sb, w, scales, biases, mc, N, K, G, nb);
  }
}

void ternary_rows(float* y, const float* x, const uint32_t* w, const float* scales, int M, int N,
                  int K, int G, int n0, int n1) {
  // From four input rows on, the weights are decoded once and reused; below that the codes are
  // applied directly. M is then at most 3, so the loop below runs a single block.
  if (M >= kRowTile) {
    ternary_rows_decoded(y, x, w, scales, M, N, K, G, n0, n1);
    return;
  }
  for (int m0 = 0; m0 < M; m0 += kInputBlock) {
    const int mc = std::min(kInputBlock, M - m0);
    float* yb = y + static_cast<int64_t>(m0) * N;
    const float* xb = x + static_cast<int64_t>(m0) * K;
    int nb = n0;
    for (; nb + kRowTile <= n1; nb += kRowTile) {
      ternary_tile<kRowTile>(yb, xb, w, scales, mc, N, K, G, nb);
    }
    for (; nb < n1; ++nb) ternary_tile<1>(yb, xb, w, scales, mc, N, K, G, nb);
  }
}

QUON_AVX2 void affine1_dequant_rows(float* out, const uint32_t* w, const float* scales,
                                    const float* biases, int K, int G, int r0, int r1) {
  const int words = K / 32, groups = K / G;
  const __m256 one = _mm256_set1_ps(1.0f);
  for (int r = r0; r < r1; ++r) {
    for (int j = 0; j < words; ++j) {
      // Group of the word's first column; G is a multiple of 32, so a word lies in one group. With
      // G = 64, word 3 starts at column 96, in group 1.
      const int64_t at = static_cast<int64_t>(r) * groups + (32 * j) / G;
      const __m256 s = _mm256_set1_ps(scales[at]);
      const __m256 c = _mm256_set1_ps(biases[at]);
      const __m256i word = splat(w + static_cast<int64_t>(r) * words + j);
      float* o = out + static_cast<int64_t>(r) * K + 32 * j;
      for (int q = 0; q < 4; ++q) {
        const __m256 bit = _mm256_and_ps(bit_mask(word, q), one);
        // A clear bit gives the bias, a set bit scale + bias.
        _mm256_storeu_ps(o + 8 * q, _mm256_fmadd_ps(bit, s, c));
      }
    }
  }
}

QUON_AVX2 void ternary_dequant_rows(float* out, const uint32_t* w, const float* scales, int K,
                                    int G, int r0, int r1) {
  const int words = K / 16, groups = K / G;
  for (int r = r0; r < r1; ++r) {
    for (int j = 0; j < words; ++j) {
      // With scale 0.5 the codes 0, 1 and 2 expand to -0.5, 0 and 0.5.
      const __m256 s = _mm256_set1_ps(scales[static_cast<int64_t>(r) * groups + (16 * j) / G]);
      const __m256i word = splat(w + static_cast<int64_t>(r) * words + j);
      float* o = out + static_cast<int64_t>(r) * K + 16 * j;
      for (int q = 0; q < 2; ++q)
        _mm256_storeu_ps(o + 8 * q, _mm256_mul_ps(ternary_values(word, q), s));
    }
  }
}

// Per input row and group, the eight lane sums of x that every output row of the product shares.
void lane_sums(float* out, const float* x, int M, int K, int G) {
  const int groups = K / G;
  for (int m = 0; m < M; ++m) {
    for (int g = 0; g < groups; ++g) {
      float* lanes = out + (static_cast<int64_t>(m) * groups + g) * 8;
      std::fill(lanes, lanes + 8, 0.0f);
      const float* xg = x + static_cast<int64_t>(m) * K + static_cast<int64_t>(g) * G;
      // Position k goes to lane k % 8, the lane in which affine1_tile's eight-float loads put it,
      // because groups start at multiples of 8.
      for (int k = 0; k < G; ++k) lanes[k % 8] += xg[k];
    }
  }
}

}  // namespace

void affine1_dequant_host(float* out, const uint32_t* w, const float* scales, const float* biases,
                          int rows, int K, int G) {
  // Sizes that do not fit leave out untouched; the products below fill their output with zeros
  // instead.
  if (rows <= 0 || K < 32 || !usable(K, G, 32)) return;
  mx::parallel_for(static_cast<size_t>(rows), grain_for(K), [&](size_t a, size_t b) {
    affine1_dequant_rows(out, w, scales, biases, K, G, static_cast<int>(a), static_cast<int>(b));
  });
}

void ternary_dequant_host(float* out, const uint32_t* w, const float* scales, int rows, int K,
                          int G) {
  if (rows <= 0 || K <= 15 || !usable(K, G, 16)) return;
  mx::parallel_for(static_cast<size_t>(rows), grain_for(K), [&](size_t a, size_t b) {
    ternary_dequant_rows(out, w, scales, K, G, static_cast<int>(a), static_cast<int>(b));
  });
}

void affine1_qmm_host(float* y, const float* x, const uint32_t* w, const float* scales,
                      const float* biases, int M, int N, int K, int G) {
  if (M < 1 || N < 1) return;
  if (!usable(K, G, 32)) {
    // An unusable size still defines the output: M * N zeros rather than old memory.
    std::fill(y, y + static_cast<int64_t>(M) * N, 0.0f);
    return;
  }
  std::vector<float> xsum(static_cast<size_t>(M) * (K / G) * 8);
  // Computed once before the split; the threads then only read it. The buffer is local, so this
  // relies on parallel_for returning after its last chunk.
  lane_sums(xsum.data(), x, M, K, G);
  // Work is handed out in tiles of four rows, rounded up: N = 10 makes 3 tiles, and the last one,
  // 8 to 12, is cut to 10 below. Only the final range can hold an incomplete tile.
  const size_t tiles = static_cast<size_t>((N + kRowTile - 1) / kRowTile);
  // Work counts eight-lane steps: M = 1 and K = 4096 make 2048 per tile, so 32 tiles per chunk.
  mx::parallel_for(tiles, grain_for(static_cast<int64_t>(M) * K * kRowTile / 8),
                   [&](size_t a, size_t b) {
                     const int n0 = static_cast<int>(a) * kRowTile;
                     const int n1 = std::min(N, static_cast<int>(b) * kRowTile);
                     affine1_rows(y, x, xsum.data(), w, scales, biases, M, N, K, G, n0, n1);
                   });
}

void ternary_qmm_host(float* y, const float* x, const uint32_t* w, const float* scales, int M,
                      int N, int K, int G) {
  if (M < 1 || N < 1) return;
  if (!usable(K, G, 16)) {
    std::fill(y, y + static_cast<int64_t>(M) * N, 0.0f);
    return;
  }
  const size_t tiles = static_cast<size_t>((N + kRowTile - 1) / kRowTile);
  mx::parallel_for(tiles, grain_for(static_cast<int64_t>(M) * K * kRowTile / 8),
                   [&](size_t a, size_t b) {
                     const int n0 = static_cast<int>(a) * kRowTile;
                     const int n1 = std::min(N, static_cast<int>(b) * kRowTile);
                     ternary_rows(y, x, w, scales, M, N, K, G, n0, n1);
                   });
}

void cpu_qmm(float* y, const float* x, const uint32_t* w, const float* scales, const float* biases,
             int M, int N, int K, int G) {
  // Runs the kernel without the eval_qmm_cpu call that qmm_dispatch adds.
  affine1_qmm_host(y, x, w, scales, biases, M, N, K, G);
}

void cpu_qmm_ternary(float* y, const float* x, const uint32_t* w, const float* scales, int M, int N,
                     int K, int G) {
  ternary_qmm_host(y, x, w, scales, M, N, K, G);
}

void qmm_dispatch(float* y, const float* x, const uint32_t* w, const float* scales,
                  const float* biases, int M, int N, int K, int G, int bits, bool ternary) {
  // Ternary needs bits to be 2 and ignores biases; plain 1-bit reads them, so they must point to N
  // * (K / G) floats. Any other pair throws before y is touched.
  if (ternary && bits == 2) {
    ternary_qmm_host(y, x, w, scales, M, N, K, G);
  } else if (!ternary && bits == 1) {
    affine1_qmm_host(y, x, w, scales, biases, M, N, K, G);
  } else {
    throw std::runtime_error("qmm_dispatch: unsupported bits/ternary");
  }
  eval_qmm_cpu();
}

namespace {

std::string shape_text(const mx::array& a) {
  std::string s = "[";
  for (int i = 0; i < a.ndim(); ++i) s += (i ? ", " : "") + std::to_string(a.shape(i));
  return s + "]";
}

[[noreturn]] void shape_error(const char* op, const std::string& what) {
  throw std::runtime_error(std::string(op) + ": " + what);
}

void check_group(const char* op, int K, int G, int multiple) {
  // Has to come before the K % G test, which would divide by zero for G = 0.
  if (G <= 0 || G % multiple != 0) {
    shape_error(op, "group size " + std::to_string(G) + " is not a positive multiple of " +
                        std::to_string(multiple));
  }
  if (K % G != 0) {
    shape_error(op,
                "group size " + std::to_string(G) + " does not divide K = " + std::to_string(K));
  }
}

void check_per_group(const char* op, const char* name, const mx::array& a, int N, int groups) {
  if (a.ndim() != 2 || a.shape(0) != N || a.shape(1) != groups) {
    shape_error(op, std::string(name) + " is " + shape_text(a) + ", expected [" +
                        std::to_string(N) + ", " + std::to_string(groups) + "]");
  }
}

}  // namespace

void check_lowbit_shapes(const char* op, const mx::array& w, const mx::array& scales,
                         const std::optional<mx::array>& biases, int K, int G, int per_word,
                         int multiple) {
  if (K % per_word != 0) {
    shape_error(op,
                "K = " + std::to_string(K) + " is not a multiple of " + std::to_string(per_word));
  }
  check_group(op, K, G, multiple);
  // w's rank is checked only in the next step, so a 0-dimensional w must not be asked for shape(0)
  // here.
  const int N = w.ndim() > 0 ? w.shape(0) : 0;
  if (w.ndim() != 2 || w.shape(1) != K / per_word) {
    shape_error(op, "w is " + shape_text(w) + ", expected [N, " + std::to_string(K / per_word) +
                        "] for K = " + std::to_string(K));
  }
  if (w.dtype() != mx::uint32) shape_error(op, "w must hold uint32 words");
  // For K = 256, 32 codes per word and G = 64, w must be [N, 8] and scales [N, 4].
  check_per_group(op, "scales", scales, N, K / G);
  if (biases) check_per_group(op, "biases", *biases, N, K / G);
}

namespace {

class Affine1Dequant : public mx::UnaryPrimitive {
 public:
  Affine1Dequant(int K, int G)
      : mx::UnaryPrimitive(mx::default_stream(mx::Device::cpu)), K_(K), G_(G) {}
  // Reads its inputs through raw pointers, so they must be row-contiguous uint32 and float32;
  // affine1_dequant arranges that.
  void eval_cpu(const std::vector<mx::array>& in, mx::array& out) override {
    out.set_data(mx::Data::allocate(out.nbytes()));
    const int rows = out.shape(0);
    affine1_dequant_host(out.data<float>(), in[0].data<uint32_t>(), in[1].data<float>(),
                         in[2].data<float>(), rows, K_, G_);
  }
  const char* name() const override { return "Affine1Dequant"; }
  bool is_equivalent(const mx::Primitive& other) const override {
    const auto* o = dynamic_cast<const Affine1Dequant*>(&other);
    return o != nullptr && o->K_ == K_ && o->G_ == G_;
  }

 private:
  int K_;
  int G_;
};

}  // namespace

mx::array affine1_dequant(const mx::array& w, const mx::array& scales,
                          const std::optional<mx::array>& biases, int G) {
  const char* op = "affine1_dequant";
  // Missing biases become zeros, so a clear bit expands to 0 and the primitive always has three
  // inputs.
  mx::array b = biases ? *biases : mx::zeros(scales.shape(), scales.dtype());
  const int words = w.shape(-1);
  const int K = 32 * words;
  if (G == 0 || K % G != 0) throw std::runtime_error("affine1_dequant: K must divide group");
  check_group(op, K, G, 32);
  if (w.dtype() != mx::uint32) shape_error(op, "w must hold uint32 words");
  // Leading dimensions are rows; scales and biases share them with w.
  auto check_rows = [&](const char* name, const mx::array& a) {
    bool ok = a.ndim() == w.ndim() && a.shape(-1) == K / G;
    for (int i = 0; ok && i + 1 < w.ndim(); ++i) ok = a.shape(i) == w.shape(i);
    if (!ok) {
      shape_error(op, std::string(name) + " is " + shape_text(a) + ", expected w's rows " +
                          shape_text(w) + " with " + std::to_string(K / G) + " groups");
    }
  };
  check_rows("scales", scales);
  check_rows("biases", b);
  // All leading dimensions fold into rows: w of [2, 3, 4] gives 6 rows with K = 128, and the last
  // reshape restores [2, 3, 128]. An empty last dimension gives 0 rows instead of a division by
  // zero.
  const int rows = words == 0 ? 0 : static_cast<int>(w.size() / static_cast<size_t>(words));
  const mx::Stream cpu = mx::default_stream(mx::Device::cpu);
  mx::array w2 = mx::contiguous(mx::reshape(w, {rows, words}, cpu), false, cpu);
  // The kernel reads float32, whatever the scales' type; the result is cast back to that type at
  // the end.
  mx::array s2 = mx::contiguous(
      mx::astype(mx::reshape(scales, {rows, K / G}, cpu), mx::float32, cpu), false, cpu);
  mx::array b2 =
      mx::contiguous(mx::astype(mx::reshape(b, {rows, K / G}, cpu), mx::float32, cpu), false, cpu);
  mx::array y(mx::Shape{rows, K}, mx::float32, std::make_shared<Affine1Dequant>(K, G),
              {w2, s2, b2});
  mx::Shape shape = w.shape();
  shape.back() = K;
  return mx::reshape(mx::astype(y, scales.dtype(), cpu), shape, cpu);
}

namespace {

struct ProductShape {
  int M, N, K;
  mx::Shape out;
};

ProductShape product_shape(const mx::array& x, const mx::array& w) {
  ProductShape p;
  p.K = x.shape(-1);
  p.N = w.shape(0);
  // x of [2, 5, 256] with w of [64, 8] gives M = 10, N = 64 and out [2, 5, 64]; K = 0 gives M = 0
  // rather than a division by zero.
  p.M = p.K == 0 ? 0 : static_cast<int>(x.size() / static_cast<size_t>(p.K));
  p.out = x.shape();
  p.out.back() = p.N;
  return p;
}

}  // namespace

mx::array qmm_dispatch_metal(const mx::array& x, const mx::array& w, const mx::array& scales,
                             const std::optional<mx::array>& biases, int G) {
  // Zeros in the shape of scales stand for missing biases, because qmm_metal_run takes a plain
  // array.
  mx::array b = biases ? *biases : mx::zeros(scales.shape(), scales.dtype());
  const ProductShape p = product_shape(x, w);
  eval_qmm_gpu();
  return qmm_metal_sync(qmm_metal_run(x, w, scales, b, p.M, p.N, p.K, G), p.out);
}

mx::array qmm_dispatch_metal_ternary(const mx::array& x, const mx::array& w,
                                     const mx::array& scales, int G) {
  const ProductShape p = product_shape(x, w);
  mx::array y = qmm_metal_sync(qmm_metal_run_ternary(x, w, scales, p.M, p.N, p.K, G), p.out);
  eval_qmm_gpu();
  return mx::astype(y, x.dtype());
}

mx::array affine1_qmm(const mx::array& x, const mx::array& w, const mx::array& scales,
                      const std::optional<mx::array>& biases, int G) {
  // Has no host fallback: the exception of qmm_metal_run reaches the caller.
  return qmm_dispatch_metal(x, w, scales, biases, G);
}

std::vector<mx::array> qmm_metal_run(const mx::array&, const mx::array&, const mx::array&,
                                     const mx::array&, int, int, int K, int G) {
  // Sizes are checked first, so a bad K or G is told apart from a missing Metal backend; G = 0 is
  // caught before the modulo.
  if (K % 32 != 0 || G == 0 || K % G != 0) {
    throw std::runtime_error("qmm_metal_run: K must divide 32 and group");
  }
  throw std::runtime_error("qmm_metal_run: Metal JIT unavailable");
}

std::vector<mx::array> qmm_metal_run_ternary(const mx::array&, const mx::array&, const mx::array&,
                                             int, int, int K, int G) {
  if (K % 16 != 0 || G == 0 || K % G != 0) {
    throw std::runtime_error("qmm_metal_run_ternary: K must divide 16 and group");
  }
  throw std::runtime_error("qmm_metal_run_ternary: Metal JIT unavailable");
}

mx::array qmm_metal_sync(const std::vector<mx::array>& outputs, const mx::Shape& shape) {
  // at(0) throws on an empty list; the first output must hold as many elements as shape.
  return mx::reshape(outputs.at(0), shape);
}

}  // namespace quon
