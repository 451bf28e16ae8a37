// AVX2/FMA kernels of the dense and affine-quantised products. Decode (few rows) reads each
// packed weight row once, widening a few bytes at a time straight into registers, with rows
// handed out to the pool's threads in blocks; prefill unpacks a block of rows to floats into the
// packed layout of the dense kernel (dense_gemm.cpp) and runs its 6x16 register tile over it
// (with int8 activations and 4-bit codes: to bytes, and a 3x16 tile of integer multiply-adds).
// All perform, for every output, the same operations in the same order, so a row's result does
// not depend on the call's shape or thread count.
//
// This header holds the kernels themselves. The code widths are instantiated in the
// qmm_width_*.cpp files, one width each, so a build compiles them in parallel; qmm_kernels.cpp
// holds the entry points and the dense products.
#pragma once

#include <immintrin.h>

// The register tiles rely on their small fixed loops being unrolled into registers.
#pragma GCC optimize("O3")

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include "tensor/allocator.h"
#include "tensor/detail/mm_common.h"
#include "tensor/detail/prefetch.h"
#include "tensor/detail/qmm.h"
#include "tensor/thread_pool.h"

namespace tensor::detail::qmm_impl {

// Below this many rows the product is bandwidth-bound and the weights are read in place.
inline constexpr int kDecodeRows = 8;
// Decode threads own ranges of rows worth at least 64 KiB of packed rows times the rows of x
// (a thread's start costs about as much as that work) and hand rows to each other
// kDecodeStep at a time (the kernels' eight-row register blocks).
inline constexpr int kDecodeStep = 8;
inline int decode_min_rows(int64_t row_work) {  // packed bytes of a row times rows of x
  const int64_t rows = (int64_t(64) << 10) / std::max<int64_t>(row_work, 1);
  return static_cast<int>(std::clamp<int64_t>(rows, 8, 256));
}
inline constexpr int kMR = 4;
inline constexpr int kNR = 3;

// Byte-shuffle and shift tables for widths whose codes straddle words, for the eight codes
// from `first` of a 16-byte load: lane i takes the four bytes from ((first + i) B) / 8 and
// shifts right by ((first + i) B) % 8.
struct StraddleTable {
  __m256i shuffle;
  __m256i shift;
};

template <int B>
StraddleTable make_straddle(int first = 0) {
  alignas(32) uint8_t sh[32];
  alignas(32) int32_t sv[8];
  for (int i = 0; i < 8; ++i) {
    const int bit = (first + i) * B;
    for (int k = 0; k < 4; ++k)
      sh[i % 4 * 4 + k + (i / 4) * 16] = static_cast<uint8_t>(bit / 8 + k);
    sv[i] = bit % 8;
  }
  return {_mm256_load_si256(reinterpret_cast<const __m256i*>(sh)),
          _mm256_load_si256(reinterpret_cast<const __m256i*>(sv))};
}

// The 16 bytes of a row from `off`, zeros past the row's end (no read passes it).
inline __m128i load16_in_row(const uint8_t* row, int64_t off, int64_t rowbytes) {
  if (off + 16 <= rowbytes) return _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + off));
  alignas(16) uint8_t tmp[16] = {};
  std::memcpy(tmp, row + off, static_cast<size_t>(rowbytes - off));
  return _mm_load_si128(reinterpret_cast<const __m128i*>(tmp));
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
    const __m128i bytes = load16_in_row(row, off, rowbytes);
    __m256i v = _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(bytes), t.shuffle);
    v = _mm256_srlv_epi32(v, t.shift);
    v = _mm256_and_si256(v, _mm256_set1_epi32((1 << B) - 1));
    return _mm256_cvtepi32_ps(v);
  }
}

// --- kernel order of the codes ----------------------------------------------------------
//
// The decode kernels unpack a few packed bytes at a time into vectors whose lanes hold codes
// in a fixed permuted order within small blocks (what one widening load and a shift or two
// give), and x is permuted once per call to match. Within a block of S codes, kernel
// position i = L*j + l holds code P*l + j (S = L*P). Blocks lie inside groups, so every
// kernel (decode, prefill panels, tails) sees each group's chunks in the same order.
struct Perm {
  int S, L, P;
};

template <int B>
constexpr Perm f32_perm() {
  if constexpr (B == 4) return {16, 8, 2};
  if constexpr (B == 1 || B == 2) return {32, 8, 4};
  if constexpr (B == 3) return {32, 32, 1};  // natural order, as straddle_block unpacks them
  if constexpr (B == 5 || B == 6) return {16, 16, 1};
  return {8, 8, 1};
}

// Blocks of the widths whose codes straddle bytes: S codes (32 at 3 bits, 16 at 5 and 6: at
// most 12 bytes) from one 16-byte load, as S/8 vectors in natural order: vector j holds codes
// 8j to 8j + 7, by the table make_straddle<B>(8j).
template <int B>
struct StraddleBlock {
  static constexpr int S = f32_perm<B>().S;
  StraddleTable v[S / 8];
};

template <int B>
StraddleBlock<B> make_straddle_block() {
  constexpr int S = StraddleBlock<B>::S;
  static_assert((S - 1) * B / 8 + 3 < 16);
  StraddleBlock<B> t;
  for (int j = 0; j < S / 8; ++j) t.v[j] = make_straddle<B>(8 * j);
  return t;
}

// The int8-activation kernels take codes as 16-bit lanes.
template <int B>
constexpr Perm i8_perm() {
  if constexpr (B == 4) return {32, 16, 2};
  if constexpr (B == 3) return {32, 32, 1};  // two vectors from one load (see unpack_i16)
  return {16, 16, 1};
}

template <typename T>
void permute_row(const T* src, T* dst, int K, Perm p) {
  if (p.P == 1) {
    std::memcpy(dst, src, static_cast<size_t>(K) * sizeof(T));
    return;
  }
  for (int b = 0; b < K; b += p.S)
    for (int j = 0; j < p.P; ++j)
      for (int l = 0; l < p.L; ++l) dst[b + p.L * j + l] = src[b + p.P * l + j];
}

// Block `blk` of a row (S codes) as S/8 float vectors in kernel order. No read passes the
// row's end.
template <int B>
inline void unpack_block(const uint8_t* row, int64_t blk, int64_t rowbytes, __m256* out) {
  if constexpr (B == 8) {
    __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + blk * 8));
    out[0] = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(b));
  } else if constexpr (B == 4) {
    // 8 bytes, one per lane: the low nibbles (the even codes) and the whole bytes, which hold
    // even + 16 * odd; x is folded to match (prepare_x_nibble), which saves the shift.
    __m256i v =
        _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + blk * 8)));
    out[0] = _mm256_cvtepi32_ps(_mm256_and_si256(v, _mm256_set1_epi32(15)));
    out[1] = _mm256_cvtepi32_ps(v);
  } else if constexpr (B == 2) {
    // 8 bytes, one per lane, four codes in each, as the lane's low 2, 4, 6 and 8 bits (the
    // running values that fold_x matches; masks instead of shifts).
    __m256i v =
        _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + blk * 8)));
    out[0] = _mm256_cvtepi32_ps(_mm256_and_si256(v, _mm256_set1_epi32(3)));
    out[1] = _mm256_cvtepi32_ps(_mm256_and_si256(v, _mm256_set1_epi32(15)));
    out[2] = _mm256_cvtepi32_ps(_mm256_and_si256(v, _mm256_set1_epi32(63)));
    out[3] = _mm256_cvtepi32_ps(v);
  } else if constexpr (B == 1) {
    // One word; lane l takes bits 4l..4l+3, as its low 1, 2, 3 and 4 bits (see fold_x).
    uint32_t word;
    std::memcpy(&word, row + blk * 4, 4);
    __m256i v = _mm256_srlv_epi32(_mm256_set1_epi32(static_cast<int>(word)),
                                  _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28));
    out[0] = _mm256_cvtepi32_ps(_mm256_and_si256(v, _mm256_set1_epi32(1)));
    out[1] = _mm256_cvtepi32_ps(_mm256_and_si256(v, _mm256_set1_epi32(3)));
    out[2] = _mm256_cvtepi32_ps(_mm256_and_si256(v, _mm256_set1_epi32(7)));
    out[3] = _mm256_cvtepi32_ps(_mm256_and_si256(v, _mm256_set1_epi32(15)));
  } else {
    constexpr int S = StraddleBlock<B>::S;
    static const StraddleBlock<B> t = make_straddle_block<B>();
    const int64_t off = blk * (S * B / 8);
    const __m128i bytes = load16_in_row(row, off, rowbytes);
    const __m256i v = _mm256_broadcastsi128_si256(bytes);
    const __m256i m = _mm256_set1_epi32((1 << B) - 1);
    for (int j = 0; j < S / 8; ++j) {
      const __m256i c = _mm256_srlv_epi32(_mm256_shuffle_epi8(v, t.v[j].shuffle), t.v[j].shift);
      out[j] = _mm256_cvtepi32_ps(_mm256_and_si256(c, m));
    }
  }
}

// While short rows are read side by side (eight interleaved streams, or the two or four of a
// block that several rows of x go over, which the hardware prefetcher picks up late at every
// new block of rows; asked for, a product of two rows of x takes up to 25 % less time), each
// block step also asks for as many bytes of the rows ahead, in address order: into L1 one
// block ahead where that block fits in L1 alongside the current one, and into L2 whole blocks
// at least 16 KiB ahead (where that is the L1 distance, the L1 request alone: its lines fill
// L2 as well), so the lines arrive well before they are read (32 KiB ahead was 1-5 % slower
// for 4-bit rows of 4096 codes). Nothing at or past `end` (the end of the rows this thread
// reads next) is asked for; a null `end` asks for nothing.
struct RowPrefetch {
  const uint8_t* end = nullptr;
  int64_t near = 0;  // bytes ahead into L1, 0 for none
  int64_t far = 0;   // bytes ahead into L2
};

template <int NW>
RowPrefetch row_prefetch(int64_t rowbytes, const uint8_t* end) {
  if (!end) return {};
  const int64_t block = NW * rowbytes;
  const int64_t kFar = 16 << 10;
  return {end, block <= (16 << 10) ? block : 0, (kFar + block - 1) / block * block};
}

template <int StepBytes>
inline void prefetch_rows(const RowPrefetch& pf, const uint8_t* w0, int64_t blk) {
  if (!pf.end) return;
  const uint8_t* at = w0 + blk * StepBytes;
  if (pf.near && at + pf.near < pf.end) {
    for (int l = 0; l < StepBytes; l += 64) prefetch_l1(at + pf.near + l);
  }
  if (pf.far != pf.near && at + pf.far < pf.end) {
    for (int l = 0; l < StepBytes; l += 64) prefetch_l2(at + pf.far + l);
  }
}

// A thread's run of rows [n0, n1) of w that does not continue its previous one starts with
// nothing prefetched: its rows up to the prefetch distance are asked for at once (into L2,
// from the first row on), before the kernel's first loads.
struct LastRun {
  const void* w = nullptr;
  int n1 = -1;
};
inline thread_local LastRun t_last_run;

// Returns whether the run is fresh.
template <int NW>
bool prefetch_start(const void* w, int n0, int n1, const uint8_t* w0, int64_t rowbytes,
                    const uint8_t* end) {
  const bool fresh = t_last_run.w != w || t_last_run.n1 != n0;
  t_last_run.w = w;
  t_last_run.n1 = n1;
  if (!fresh) return false;
  const RowPrefetch pf = row_prefetch<NW>(rowbytes, end);
  if (!pf.end) return true;
  const uint8_t* stop = std::min(end, w0 + pf.far);
  for (const uint8_t* p = w0; p < stop; p += 64) prefetch_l2(p);
  return true;
}

// The scales and biases of rows [r0, r1) of w into L2. The decode loops convert them a block of
// rows at a time; asked for two blocks ahead they arrive with the rows' codes instead of as
// demand misses at the start of every block.
inline void prefetch_scales(const QmmArgs& a, int r0, int r1) {
  if (r0 >= r1) return;
  const int64_t row = a.lds * a.sdt.size, len = int64_t(a.K / a.G) * a.sdt.size;
  auto lines = [](const char* p, const char* end) {
    for (p = reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(p) & ~uintptr_t(63));
         p < end; p += 64) {
      prefetch_l2(p);
    }
  };
  for (const void* base : {a.scales, a.biases}) {
    if (!base) continue;
    const char* p = static_cast<const char*>(base);
    if (row == len) {
      lines(p + r0 * row, p + r1 * row);
    } else {
      for (int r = r0; r < r1; ++r) lines(p + r * row, p + r * row + len);
    }
  }
}

// The start of a decode thread's run of rows [n0, n1) of a (rows it reads up to nend): a fresh
// run has its first rows and scales asked for before the thread prepares its copy of x, so
// they are on their way meanwhile.
template <int NW>
void start_run(const QmmArgs& a, int n0, int n1, int nend) {
  const uint8_t* wbase = reinterpret_cast<const uint8_t*>(a.w);
  const int64_t rowbytes = a.ldw * 4;
  if (prefetch_start<NW>(a.w, n0, n1, wbase + n0 * rowbytes, rowbytes, wbase + nend * rowbytes)) {
    prefetch_scales(a, n0, std::min(n0 + 2 * NW, nend));
  }
}

// v[i] lane j becomes v[j] lane i.
inline void transpose8(__m256 v[8]) {
  __m256 t[8];
  for (int i = 0; i < 4; ++i) {
    t[2 * i] = _mm256_unpacklo_ps(v[2 * i], v[2 * i + 1]);
    t[2 * i + 1] = _mm256_unpackhi_ps(v[2 * i], v[2 * i + 1]);
  }
  __m256 u[8];
  for (int i = 0; i < 2; ++i) {
    u[4 * i] = _mm256_shuffle_ps(t[4 * i], t[4 * i + 2], 0x44);
    u[4 * i + 1] = _mm256_shuffle_ps(t[4 * i], t[4 * i + 2], 0xEE);
    u[4 * i + 2] = _mm256_shuffle_ps(t[4 * i + 1], t[4 * i + 3], 0x44);
    u[4 * i + 3] = _mm256_shuffle_ps(t[4 * i + 1], t[4 * i + 3], 0xEE);
  }
  for (int i = 0; i < 4; ++i) {
    v[i] = _mm256_permute2f128_ps(u[i], u[4 + i], 0x20);
    v[4 + i] = _mm256_permute2f128_ps(u[i], u[4 + i], 0x31);
  }
}

// Group sums of x, the same for every kernel: 8 lanes over the group's chunks, then hsum8.
inline void group_sums(const float* x, int64_t ldx, int M, int K, int G, float* xs) {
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

// The lanes of sum_g bias_g * xsum_g, 8 groups per lane step (the groups past the last
// multiple of 8 are bias_tail's).
inline __m256 bias_lanes(const float* bias, const float* xs, int ng) {
  __m256 v = _mm256_setzero_ps();
  for (int g = 0; g + 8 <= ng; g += 8) {
    v = _mm256_fmadd_ps(_mm256_loadu_ps(bias + g), _mm256_loadu_ps(xs + g), v);
  }
  return v;
}

inline float bias_tail(const float* bias, const float* xs, int ng, float bt) {
  for (int g = ng / 8 * 8; g < ng; ++g) bt = std::fma(bias[g], xs[g], bt);
  return bt;
}

// hsum of the code part plus sum_g bias_g * xsum_g.
inline float finish(__m256 tot, const float* bias, const float* xs, int ng) {
  const float bt = bias ? bias_tail(bias, xs, ng, hsum8(bias_lanes(bias, xs, ng))) : 0.0f;
  return hsum8(tot) + bt;
}

// The bias sums of eight rows at once, lane j for row j, bit for bit what finish adds for it:
// `bt` holds the rows' biases group by group (group g of row j at bt[g * 8 + j]), so that the
// chain of lane l of bias_lanes is a vector chain r[l], and hsum8's tree and bias_tail's steps
// run on whole vectors.
inline __m256 bias_rows8(const float* bt, const float* xs, int ng) {
  // Spelled out: a loop that zeroes the array is made a memset of it, which costs more than
  // the sums.
  const __m256 z = _mm256_setzero_ps();
  __m256 r[8] = {z, z, z, z, z, z, z, z};
  const int ng8 = ng / 8 * 8;
  for (int g0 = 0; g0 < ng8; g0 += 8)
    for (int l = 0; l < 8; ++l) {
      r[l] = _mm256_fmadd_ps(_mm256_load_ps(bt + (g0 + l) * 8), _mm256_broadcast_ss(xs + g0 + l),
                             r[l]);
    }
  __m256 v = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(r[0], r[4]), _mm256_add_ps(r[2], r[6])),
                           _mm256_add_ps(_mm256_add_ps(r[1], r[5]), _mm256_add_ps(r[3], r[7])));
  for (int g = ng8; g < ng; ++g) {
    v = _mm256_fmadd_ps(_mm256_load_ps(bt + g * 8), _mm256_broadcast_ss(xs + g), v);
  }
  return v;
}

// NW consecutive weight rows against MB rows of (permuted) x, codes unpacked into registers.
// Several rows at once keep independent FMA chains in flight and share the x loads; each
// output's own chain is the same whatever MB, NW and XOnce: the block's vectors in order,
// group by group.
// XOnce unpacks each block's codes of all NW weight rows first, then loads every vector of x
// once and multiplies it into the NW rows' accumulators, so that x costs one load per NW
// multiply-adds instead of one each (up to 20 % faster at eight and sixteen rows of 6144 or 2048
// columns, whose x is read from L2; at two and three rows the other order is as fast or faster).
// The widths whose blocks hold 32 codes keep the other order: their four vectors per weight row
// would not leave the accumulators their registers.
// BPG, when not 0, is G / S (the blocks of a group) at compile time: with a group's blocks
// unrolled, eight weight rows against one row of x take 5-10 % less time.
template <int B, int MB, int NW, bool XOnce = false, int BPG = 0>
void qrows_decode(const uint8_t* w0, int64_t rowbytes, const float* sc, const float* bi, int ng,
                  const float* x, int64_t ldx, const float* xs, int G, float* y, int64_t ldy,
                  const uint8_t* pf_end = nullptr) {
  constexpr Perm P = f32_perm<B>();
  constexpr int C = P.S / 8;
  const int bpg = G / P.S;
  const RowPrefetch pf = row_prefetch<NW>(rowbytes, pf_end);
  __m256 tot[MB][NW];
  for (int m = 0; m < MB; ++m)
    for (int n = 0; n < NW; ++n) tot[m][n] = _mm256_setzero_ps();
  for (int g = 0; g < ng; ++g) {
    __m256 acc[MB][NW];
    for (int m = 0; m < MB; ++m)
      for (int n = 0; n < NW; ++n) acc[m][n] = _mm256_setzero_ps();
    auto step = [&](int blk) __attribute__((always_inline)) {
      prefetch_rows<NW * P.S * B / 8>(pf, w0, blk);
      if constexpr (XOnce) {
        __m256 q[NW][C];
        for (int n = 0; n < NW; ++n) unpack_block<B>(w0 + n * rowbytes, blk, rowbytes, q[n]);
        for (int j = 0; j < C; ++j)
          for (int m = 0; m < MB; ++m) {
            __m256 xv = _mm256_loadu_ps(x + m * ldx + blk * P.S + j * 8);
            // One load into a register: left to itself the compiler folds the load into every
            // multiply-add.
            asm("" : "+x"(xv));
            for (int n = 0; n < NW; ++n) acc[m][n] = _mm256_fmadd_ps(q[n][j], xv, acc[m][n]);
          }
      } else {
        for (int n = 0; n < NW; ++n) {
          __m256 q[C];
          unpack_block<B>(w0 + n * rowbytes, blk, rowbytes, q);
          for (int j = 0; j < C; ++j)
            for (int m = 0; m < MB; ++m) {
              __m256 xv = _mm256_loadu_ps(x + m * ldx + blk * P.S + j * 8);
              acc[m][n] = _mm256_fmadd_ps(q[j], xv, acc[m][n]);
            }
        }
      }
    };
    if constexpr (BPG != 0) {
#pragma GCC unroll 8
      for (int bb = 0; bb < BPG; ++bb) step(g * BPG + bb);
    } else {
      for (int blk = g * bpg; blk < (g + 1) * bpg; ++blk) step(blk);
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

inline void scales_row(const void* base, Dtype dt, int64_t row, int64_t lds, int ng, float* out) {
  const char* p = static_cast<const char*>(base) + row * lds * dt.size;
  load_f32(p, dt, 1, ng, out);
}

// Scales (or biases) of rows [row, row + rows) as f32, rows of ng: one conversion when the
// rows are contiguous.
inline void scales_rows(const void* base, Dtype dt, int64_t row, int rows, int64_t lds, int ng,
                        float* out) {
  if (lds == ng) {
    load_f32(static_cast<const char*>(base) + row * lds * dt.size, dt, 1, int64_t(rows) * ng, out);
    return;
  }
  for (int r = 0; r < rows; ++r) scales_row(base, dt, row + r, lds, ng, out + r * ng);
}

// Per-thread scratch that grows and is reused, so a product allocates nothing per call.
template <typename T>
T* scratch(std::vector<T>& v, size_t n) {
  if (v.size() < n) v.resize(n);
  return v.data();
}

// The same at a 64-byte boundary: the tiles' 32-byte loads then never straddle cache lines.
template <typename T>
T* scratch_aligned(std::vector<T>& v, size_t n) {
  constexpr size_t kPad = 64 / sizeof(T);
  T* p = scratch(v, n + kPad);
  const size_t off = (64 - reinterpret_cast<uintptr_t>(p) % 64) % 64 / sizeof(T);
  return p + off;
}

// Runs body(n0, n1) over [0, N) rows in blocks of `block` rows: the pool's chunks take them
// from a shared counter, so a thread that starts late (the machine is shared) leaves its rows to
// the others. Which thread computes a row changes none of its bits.
template <typename F>
void for_row_blocks(int N, int block, F&& body) {
  const int blocks = (N + block - 1) / block;
  const int T = std::min(thread_count(), blocks);
  if (T <= 1) {
    for (int b = 0; b < blocks; ++b) body(b * block, std::min(N, (b + 1) * block));
    return;
  }
  std::atomic<int> next{0};
  parallel_for(static_cast<size_t>(T), 1, [&](size_t, size_t) {
    for (;;) {
      int b = next.fetch_add(1, std::memory_order_relaxed);
      if (b >= blocks) return;
      body(b * block, std::min(N, (b + 1) * block));
    }
  });
}

// The blocked schedules of many-row products, switched off for the benchmark's A/B runs (the
// same bits either way): the int8 panels, and runs of x rows in the exact product.
inline std::atomic<bool> g_blocked{true};

// Jobs of the blocked products: a panel of `block` weight rows times a run of tiles of x
// rows, panel by panel (job j is panel j / runs), with runs long enough that a panel is
// unpacked for many tiles and few enough that the jobs keep every thread busy (about eight
// per thread), and at most max_run tiles long. The threads take jobs from a shared counter;
// body(panel, tile0, tile1) runs each. Which thread runs a job, and how the tiles are split into
// runs, changes no bits.
template <typename F>
void for_panel_jobs(int N, int block, int tiles, int max_run, F&& body) {
  const int panels = (N + block - 1) / block;
  const int T = thread_count();
  const int balance = std::clamp((8 * T + panels - 1) / panels, 1, std::max(1, tiles / 8));
  const int runs = g_blocked.load(std::memory_order_relaxed)
                       ? std::max(balance, (tiles + max_run - 1) / max_run)
                       : 1;
  const int run_tiles = (tiles + runs - 1) / runs;
  const int jobs = panels * runs;
  std::atomic<int> next{0};
  auto take = [&](size_t, size_t) {
    for (;;) {
      const int j = next.fetch_add(1, std::memory_order_relaxed);
      if (j >= jobs) return;
      const int t0 = (j % runs) * run_tiles;
      if (t0 < tiles) body(j / runs, t0, std::min(tiles, t0 + run_tiles));
    }
  };
  if (std::min(T, jobs) <= 1) return take(0, 1);
  parallel_for(static_cast<size_t>(std::min(T, jobs)), 1, take);
}

// Numbers the decode calls (see for_row_ranges and DecodeX).
inline std::atomic<uint64_t> g_calls{0};
inline uint64_t next_call() { return g_calls.fetch_add(1, std::memory_order_relaxed) + 1; }

// [front, back) of a range of row steps (front in the low half, back in the high half), and
// the call that set it up (with kSettingUp while a thread is doing so).
struct alignas(64) RowRange {
  std::atomic<uint64_t> fb{0};
  std::atomic<uint64_t> tag{0};
};
inline constexpr uint64_t kSettingUp = uint64_t(1) << 63;
inline thread_local std::array<RowRange, 32> t_ranges;

// Runs body(n0, n1, nend) over [0, N) rows for the decode loops: each thread owns one
// contiguous range of about N/T rows (at least `min_rows`) and walks it front to back `step`
// rows at a time, one long run of consecutive rows for the prefetcher; a thread that is done
// takes the back half of what is left in the range with the most left (step/2 rows at least)
// and makes it its own range, which others can take from in turn, so a thread the machine
// delays does not hold up the call, with few takes. nend >= n1 is where the rows the thread is
// about to read end (the back of its range), for prefetching. Which thread computes a row
// changes none of its bits.
//
// Range t is set up, tagged with the call's number, by whoever first needs it: normally the
// thread that runs chunk t as it starts, or a thread done with its own range that looks for
// rows to take while chunk t has not started (its thread is late: descheduled by the shared
// machine), so a late thread's rows are shared out at once. The caller setting up every range
// first would have to take each range's cache line back from the threads that used it in the
// previous call (about 1 us, before any thread starts). The ranges belong to the calling
// thread and are reused from call to call; its calls come one after another, so no thread of
// an earlier call still uses them.
template <typename F>
void for_row_ranges(int N, int step, int min_rows, F&& body) {
  const int T =
      std::clamp(N / std::max(min_rows, step), 1, std::min(thread_count(), (N + step - 1) / step));
  if (T <= 1) {
    body(0, N, N);
    return;
  }
  // The calling thread's ranges (a section run from a thread calls back into none).
  RowRange* r = t_ranges.data();
  std::unique_ptr<RowRange[]> heap;
  if (T > static_cast<int>(t_ranges.size())) {
    heap.reset(new RowRange[static_cast<size_t>(T)]);
    r = heap.get();
  }
  const uint64_t call = next_call();
  // Ranges count half steps: owners take two at a time, others one from the back, so the
  // last rows of a call are shared out in smaller pieces.
  const int half = step / 2;
  const int units = (N + half - 1) / half;
  auto run = [&](uint32_t u, uint32_t count, uint32_t end) {
    body(static_cast<int>(u) * half, std::min(N, static_cast<int>(u + count) * half),
         std::min(N, static_cast<int>(end) * half));
  };
  // Returns once range t is set up for this call, setting it up if nobody has.
  auto ready = [&](size_t t) {
    RowRange& rr = r[t];
    for (uint64_t tg = rr.tag.load(std::memory_order_acquire); tg != call;) {
      if (tg & kSettingUp) {  // another thread is between the two stores below
        _mm_pause();
        tg = rr.tag.load(std::memory_order_acquire);
        continue;
      }
      if (rr.tag.compare_exchange_weak(tg, call | kSettingUp, std::memory_order_acquire)) {
        const uint64_t f0 = uint64_t(units) * t / T, b0 = uint64_t(units) * (t + 1) / T;
        rr.fb.store(f0 | b0 << 32, std::memory_order_relaxed);
        rr.tag.store(call, std::memory_order_release);
        return;
      }
    }
  };
  // Runs range `own` front to back, two half steps at a time.
  auto drain = [&](RowRange& own) {
    for (uint64_t v = own.fb.load(std::memory_order_relaxed);;) {
      const uint32_t f = static_cast<uint32_t>(v), b = static_cast<uint32_t>(v >> 32);
      if (f >= b) break;
      const uint32_t take = std::min<uint32_t>(2, b - f);
      if (own.fb.compare_exchange_weak(v, (f + take) | uint64_t(b) << 32,
                                       std::memory_order_relaxed)) {
        run(f, take, b);
        v = own.fb.load(std::memory_order_relaxed);
      }
    }
  };
  // A chunk is normally one range; a section run inline gets them all.
  parallel_for(static_cast<size_t>(T), 1, [&](size_t c0, size_t c1) {
    for (size_t t = c0; t < c1; ++t) {
      ready(t);
      drain(r[t]);
    }
    for (;;) {
      int victim = -1;
      uint32_t most = 0;
      for (int t = 0; t < T; ++t) {
        ready(static_cast<size_t>(t));
        const uint64_t v = r[t].fb.load(std::memory_order_relaxed);
        const uint32_t f = static_cast<uint32_t>(v), b = static_cast<uint32_t>(v >> 32);
        if (b > f && b - f > most) most = b - f, victim = t;
      }
      if (victim < 0) return;
      uint64_t v = r[victim].fb.load(std::memory_order_relaxed);
      const uint32_t f = static_cast<uint32_t>(v), b = static_cast<uint32_t>(v >> 32);
      if (f >= b) continue;
      const uint32_t take = std::max<uint32_t>(1, (b - f) / 2);
      if (r[victim].fb.compare_exchange_strong(v, f | uint64_t(b - take) << 32,
                                               std::memory_order_relaxed)) {
        if (take == 1) {
          run(b - 1, 1, b);
        } else {
          r[c0].fb.store((b - take) | uint64_t(b) << 32, std::memory_order_relaxed);
          drain(r[c0]);
        }
      }
    }
  });
}

// Decode products of one x with several weight matrices (parts of equal K, e.g. the query, key
// and value projections) as one row space: part p's rows follow part p - 1's, and the threads
// share the whole space as for_row_ranges shares one product's rows, in one parallel section.
// body(part, n0, n1, nend) gets the rows of one part, in that part's numbering; nend stops at
// the part's end (its weights end there). A row's bits do not depend on the grouping.
inline constexpr int kMaxParts = 16;
template <typename F>
void for_part_rows(const QmmArgs* parts, int count, int step, int min_rows, F&& body) {
  int off[kMaxParts + 1];
  off[0] = 0;
  for (int p = 0; p < count; ++p) off[p + 1] = off[p] + parts[p].N;
  if (count == 1) {
    return for_row_ranges(off[1], step, min_rows,
                          [&](int n0, int n1, int nend) { body(parts[0], n0, n1, nend); });
  }
  for_row_ranges(off[count], step, min_rows, [&](int n0, int n1, int nend) {
    int p = 0;
    while (off[p + 1] <= n0) ++p;
    for (; p < count && off[p] < n1; ++p) {
      const int a0 = std::max(n0, off[p]) - off[p];
      const int a1 = std::min(n1, off[p + 1]) - off[p];
      const int ae = std::max(a1, std::min(nend, off[p + 1]) - off[p]);
      if (a0 < a1) body(parts[p], a0, a1, ae);
    }
  });
}

// Row m of x as f32: in place when x is f32, else converted into `tmp` (K floats).
inline const float* x_row(const QmmArgs& a, int m, float* tmp) {
  if (a.xdt == float32) return static_cast<const float*>(a.x) + m * a.ldx;
  load_f32(static_cast<const char*>(a.x) + m * a.ldx * a.xdt.size, a.xdt, 1, a.K, tmp);
  return tmp;
}

// Decode-sized calls: every thread prepares its own copy of x (group sums, kernel order) from
// the caller's x, which it only reads. One copy written by the caller and read by all threads
// costs more: the caller's stores must first take every line of it back from the caches of
// the threads that read the previous call's copy (about 10 us for 4096 floats on 15 threads,
// serial, before any thread starts). Each call has a number, so a thread prepares once per call.
struct DecodeX {
  uint64_t call = 0;
  const void* x = nullptr;  // the parts of one call may differ in x (gathered experts)
  std::vector<float> xp, xs, dx, row;
  std::vector<int16_t> xq, q16;
  std::vector<int8_t> xq8;
};
inline thread_local DecodeX t_decode_x;

// 8 elements of x at p as f32 (f32, bf16 or f16: all exact).
inline __m256 load_x8(const char* p, Dtype dt) {
  if (dt == bfloat16) {
    __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
  }
  if (dt == float16) return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  return _mm256_loadu_ps(reinterpret_cast<const float*>(p));
}

// 4-bit lanes hold the even code e and the byte e + 16 o rather than e and the odd code o, so
// the permuted x of each 16 (x_even, then x_odd) becomes (x_even - x_odd/16, x_odd/16):
// e (xe - xo/16) + (e + 16 o) xo/16 = e xe + o xo. x_odd/16 is exact; the difference is
// rounded once, the size of the rounding of an ordinary product. One pass over each row (every
// decode thread runs it on its own copy) gives the group sums as group_sums does and the
// rows in kernel order, folded.
inline void prepare_x_nibble(const QmmArgs& a, float* xs, float* xp) {
  const int ng = a.K / a.G;
  const __m256 sixteenth = _mm256_set1_ps(0.0625f);
  for (int m = 0; m < a.M; ++m) {
    const char* r = static_cast<const char*>(a.x) + m * a.ldx * a.xdt.size;
    float* d = xp + static_cast<size_t>(m) * a.K;
    for (int g = 0; g < ng; ++g) {
      __m256 v = _mm256_setzero_ps();
      for (int b = g * a.G; b < (g + 1) * a.G; b += 16) {
        __m256 lo = load_x8(r + b * a.xdt.size, a.xdt);
        __m256 hi = load_x8(r + (b + 8) * a.xdt.size, a.xdt);
        v = _mm256_add_ps(_mm256_add_ps(v, lo), hi);
        __m256 ev = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
        __m256 od = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
        ev = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(ev), 0xD8));
        od = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(od), 0xD8));
        __m256 xo = _mm256_mul_ps(od, sixteenth);
        _mm256_storeu_ps(d + b, _mm256_sub_ps(ev, xo));
        _mm256_storeu_ps(d + b + 8, xo);
      }
      xs[m * ng + g] = hsum8(v);
    }
  }
}

// 2- and 1-bit lanes hold four codes c_0 .. c_3 as their running values v_j = c_0 + R c_1 + ...
// + R^j c_j (R = 2^B, the low (j + 1) B bits: a mask, no shift), so the four vectors x_j of
// each 32 codes of x in kernel order become x_j / R^j - x_(j+1) / R^(j+1), the last x_3 / R^3:
// sum_j v_j x'_j telescopes to sum_j c_j x_j. The scalings are exact and each difference is
// rounded once, like the 4-bit fold.
template <int B>
void fold_x(float* xp, int K) {
  const __m256 r1 = _mm256_set1_ps(1.0f / (1 << B)), r2 = _mm256_set1_ps(1.0f / (1 << 2 * B)),
               r3 = _mm256_set1_ps(1.0f / (1 << 3 * B));
  for (int b = 0; b < K; b += 32) {
    float* p = xp + b;
    const __m256 x0 = _mm256_loadu_ps(p), x1 = _mm256_mul_ps(_mm256_loadu_ps(p + 8), r1),
                 x2 = _mm256_mul_ps(_mm256_loadu_ps(p + 16), r2),
                 x3 = _mm256_mul_ps(_mm256_loadu_ps(p + 24), r3);
    _mm256_storeu_ps(p, _mm256_sub_ps(x0, x1));
    _mm256_storeu_ps(p + 8, _mm256_sub_ps(x1, x2));
    _mm256_storeu_ps(p + 16, _mm256_sub_ps(x2, x3));
    _mm256_storeu_ps(p + 24, x3);
  }
}

// xs [M][K/G] the group sums and xp [M][K] the rows in kernel order (4-, 2- and 1-bit: folded).
template <int B>
void prepare_x(const QmmArgs& a, float* xs, float* xp, float* tmp) {
  const int ng = a.K / a.G;
  if constexpr (B == 4) {
    prepare_x_nibble(a, xs, xp);
  } else {
    for (int m = 0; m < a.M; ++m) {
      const float* r = x_row(a, m, tmp);
      float* d = xp + static_cast<size_t>(m) * a.K;
      group_sums(r, a.K, 1, a.K, a.G, xs + m * ng);
      permute_row(r, d, a.K, f32_perm<B>());
      if constexpr (B == 1 || B == 2) fold_x<B>(d, a.K);
    }
  }
}

// Where the kernels put the outputs of one step (rows [n, n + nw) of W, every row of x): in
// y itself when it is f32, else in a small per-thread buffer that flush() rounds into y, so
// each thread writes its own outputs in y's dtype (no pass over y afterwards).
inline thread_local std::vector<float> t_yout;

struct StepOut {
  const QmmArgs& a;
  int n, nw;
  float* buf;
  StepOut(const QmmArgs& args, int n0, int rows)
      : a(args),
        n(n0),
        nw(rows),
        buf(args.ydt == float32 ? nullptr : scratch(t_yout, static_cast<size_t>(args.M) * 8)) {}
  float* at(int m) const { return buf ? buf + m * 8 : static_cast<float*>(a.y) + m * a.ldy + n; }
  int64_t ld() const { return buf ? 8 : a.ldy; }
  void flush() const {
    if (!buf) return;
    for (int m = 0; m < a.M; ++m) {
      store_f32(buf + m * 8, a.ydt, 1, nw, static_cast<char*>(a.y) + (m * a.ldy + n) * a.ydt.size);
    }
  }
};

// Eight weight rows against one row of x, the usual group sizes' steps unrolled.
template <int B>
void one_row8(const uint8_t* w0, int64_t rowbytes, const float* sc, const float* bi, int ng,
              const float* x, int64_t ldx, const float* xs, int G, float* y, int64_t ldy,
              const uint8_t* pf_end) {
  switch (G / f32_perm<B>().S) {
    case 2:
      return qrows_decode<B, 1, 8, false, 2>(w0, rowbytes, sc, bi, ng, x, ldx, xs, G, y, ldy,
                                             pf_end);
    case 4:
      return qrows_decode<B, 1, 8, false, 4>(w0, rowbytes, sc, bi, ng, x, ldx, xs, G, y, ldy,
                                             pf_end);
    case 8:
      return qrows_decode<B, 1, 8, false, 8>(w0, rowbytes, sc, bi, ng, x, ldx, xs, G, y, ldy,
                                             pf_end);
    default:
      return qrows_decode<B, 1, 8>(w0, rowbytes, sc, bi, ng, x, ldx, xs, G, y, ldy, pf_end);
  }
}

template <int B>
void decode_rows(const QmmArgs& a, const float* xp, const float* xs, int n0, int n1, int nend,
                 std::vector<float>& sc, std::vector<float>& bi) {
  const int ng = a.K / a.G;
  const int64_t rowbytes = a.ldw * 4;
  const uint8_t* wbase = reinterpret_cast<const uint8_t*>(a.w);
  constexpr int kNW = 8;
  float* scp = scratch(sc, kNW * ng);
  float* bip = scratch(bi, kNW * ng);
  const uint8_t* pf_end = wbase + nend * rowbytes;
  for (int n = n0; n < n1; n += kNW) {
    int nw = std::min(kNW, n1 - n);
    prefetch_scales(a, n + 2 * kNW, std::min(n + 3 * kNW, nend));
    scales_rows(a.scales, a.sdt, n, nw, a.lds, ng, scp);
    if (a.biases) scales_rows(a.biases, a.sdt, n, nw, a.lds, ng, bip);
    const float* bp = a.biases ? bip : nullptr;
    const uint8_t* w0 = wbase + n * rowbytes;
    const StepOut out(a, n, nw);
    const int64_t ldy = out.ld();
    for (int m = 0; m < a.M;) {
      int mb = std::min(kMR, a.M - m);
      // Several rows of x go over the block a pair (or four) of weight rows at a time, which
      // leaves the hardware prefetcher short streams: the first run of rows asks for the rows
      // ahead as one_row8 does.
      const uint8_t* pf = m == 0 ? pf_end : nullptr;
      const float* xm = xp + m * a.K;
      const float* xsm = xs + m * ng;
      float* ym = out.at(m);
      const bool blocks = nw == kNW || nw == 4;  // whole 4-row blocks
      if (nw == kNW && mb == 1) {
        one_row8<B>(w0, rowbytes, scp, bp, ng, xm, a.K, xsm, a.G, ym, ldy, pf_end);
      } else if (nw == 4 && mb == 1) {
        qrows_decode<B, 1, 4>(w0, rowbytes, scp, bp, ng, xm, a.K, xsm, a.G, ym, ldy);
      } else if (blocks && mb == 2) {
        for (int r = 0; r < nw; r += 4) {
          const float* br = bp ? bp + r * ng : nullptr;
          qrows_decode<B, 2, 4>(w0 + r * rowbytes, rowbytes, scp + r * ng, br, ng, xm, a.K, xsm,
                                a.G, ym + r, ldy, pf);
        }
      } else if (blocks) {
        mb = std::min(mb, 4);
        for (int r = 0; r < nw; r += 2) {
          const float* br = bp ? bp + r * ng : nullptr;
          if (mb == 4) {
            qrows_decode<B, 4, 2, (f32_perm<B>().S <= 16)>(w0 + r * rowbytes, rowbytes,
                                                            scp + r * ng, br, ng, xm, a.K, xsm,
                                                            a.G, ym + r, ldy, pf);
          } else {
            qrows_decode<B, 3, 2>(w0 + r * rowbytes, rowbytes, scp + r * ng, br, ng, xm, a.K, xsm,
                                  a.G, ym + r, ldy, pf);
          }
        }
      } else {
        mb = 1;
        for (int r = 0; r < nw; ++r) {
          qrows_decode<B, 1, 1>(w0 + r * rowbytes, rowbytes, scp + r * ng,
                                bp ? bp + r * ng : nullptr, ng, xm, a.K, xsm, a.G, ym + r, ldy);
        }
      }
      m += mb;
    }
    out.flush();
  }
}

inline thread_local std::vector<float> t_sc, t_bi, t_panel, t_tot;

// Decode-sized products (M <= kDecodeOnePassRows) of the parts, which share K, G and the dtype
// of x; parts of one x (the same pointer and rows) share its preparation.
template <int B>
void decode_bits(const QmmArgs* parts, int count) {
  const QmmArgs& x = parts[0];
  const int ng = x.K / x.G;
  const uint64_t call = next_call();
  for_part_rows(parts, count, kDecodeStep, decode_min_rows(x.ldw * 4 * x.M),
                [&](const QmmArgs& a, int n0, int n1, int nend) {
                  start_run<8>(a, n0, n1, nend);
                  DecodeX& d = t_decode_x;
                  if (d.call != call || d.x != a.x) {
                    const size_t mk = static_cast<size_t>(a.M) * a.K;
                    const size_t mg = static_cast<size_t>(a.M) * ng;
                    prepare_x<B>(a, scratch(d.xs, mg), scratch(d.xp, mk), scratch(d.row, a.K));
                    d.call = call;
                    d.x = a.x;
                  }
                  decode_rows<B>(a, d.xp.data(), d.xs.data(), n0, n1, nend, t_sc, t_bi);
                });
}

// The products of the parts (one x, as for decode_bits; one part is one product).
// Up to this many rows run as decode-sized products in one call: each thread's block of eight
// weight rows stays in L1 while every row of x runs over it, four at a time, so the weights are
// read from memory once for all rows, and the packed path's conversion of every weight block is
// skipped, which costs more than the kernels' unpacking at a continuous batch's row counts.
// Every output keeps its bits: the decode kernels' chain is the packed path's, whatever the rows.
inline constexpr int kDecodeOnePassRows = 16;

template <int B>
void qmm_t_bits(const QmmArgs* parts, int count) {
  if (parts[0].M <= kDecodeOnePassRows) return decode_bits<B>(parts, count);
  qmm_t_packed(parts, count);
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

// The dense tile over one K block with its accumulators kept in memory between blocks (the
// chain per output is the same as over the whole row at once).
template <int MR, int NR>
void dtile_acc(const float* bt, int64_t ldb, const float* a, int64_t lda, int klen,
               float* acc_mem) {
  __m256 acc[MR][NR];
  for (int m = 0; m < MR; ++m)
    for (int n = 0; n < NR; ++n) acc[m][n] = _mm256_loadu_ps(acc_mem + (m * kNR + n) * 8);
  for (int k = 0; k < klen; k += 8) {
    __m256 wv[NR];
    for (int n = 0; n < NR; ++n) wv[n] = _mm256_loadu_ps(bt + n * ldb + k);
    for (int m = 0; m < MR; ++m) {
      __m256 xv = _mm256_loadu_ps(a + m * lda + k);
      for (int n = 0; n < NR; ++n) acc[m][n] = _mm256_fmadd_ps(wv[n], xv, acc[m][n]);
    }
  }
  for (int m = 0; m < MR; ++m)
    for (int n = 0; n < NR; ++n) _mm256_storeu_ps(acc_mem + (m * kNR + n) * 8, acc[m][n]);
}

template <int MR>
void dtile_acc_n(int nr, const float* bt, int64_t ldb, const float* a, int64_t lda, int klen,
                 float* acc_mem) {
  switch (nr) {
    case 3:
      return dtile_acc<MR, 3>(bt, ldb, a, lda, klen, acc_mem);
    case 2:
      return dtile_acc<MR, 2>(bt, ldb, a, lda, klen, acc_mem);
    default:
      return dtile_acc<MR, 1>(bt, ldb, a, lda, klen, acc_mem);
  }
}

// --- int8 activations ---------------------------------------------------------------
//
// Each group of x is quantised symmetrically to [-127, 127] with the scale amax/127 (kept as
// 16-bit lanes), codes are widened to 16-bit lanes and multiplied pairwise into 32-bit sums
// (madd): the integer part of a group is exact, so only the per-group float steps have an
// order, and that order is fixed per output.

// Lane l of 16 takes the two bytes from (l*b)/8 and is shifted right by (l*b)%8, done as a
// multiply by 2^(7-shift) and a shift by 7 (AVX2 has no per-lane 16-bit shifts).
struct WindowTable {
  __m256i shuffle;
  __m256i mul;
};

// The table of the j-th 16 codes of a block.
template <int B>
WindowTable make_window(int j) {
  alignas(32) uint8_t sh[32];
  alignas(32) int16_t mu[16];
  for (int l = 0; l < 16; ++l) {
    int bit = (16 * j + l) * B;
    int byte = bit / 8;
    int half = l / 8, li = l % 8;
    sh[half * 16 + li * 2] = static_cast<uint8_t>(byte);
    sh[half * 16 + li * 2 + 1] = static_cast<uint8_t>(std::min(byte + 1, 15));
    mu[l] = static_cast<int16_t>(1 << (7 - bit % 8));
  }
  return {_mm256_load_si256(reinterpret_cast<const __m256i*>(sh)),
          _mm256_load_si256(reinterpret_cast<const __m256i*>(mu))};
}

// Block `blk` of a row (S codes of i8_perm) as 16-bit lanes in kernel order.
template <int B>
inline void unpack_i16(const uint8_t* row, int64_t blk, int64_t rowbytes, __m256i* out) {
  if constexpr (B == 8) {
    out[0] =
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + blk * 16)));
  } else if constexpr (B == 4) {
    __m256i v =
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + blk * 16)));
    out[0] = _mm256_and_si256(v, _mm256_set1_epi16(15));
    out[1] = _mm256_srli_epi16(v, 4);
  } else {
    // V * 16 codes (32 at 3 bits, else 16) from one 16-byte load.
    constexpr int V = i8_perm<B>().S / 16;
    static_assert((16 * V - 1) * B / 8 + 1 < 16);
    static const std::array<WindowTable, V> t = [] {
      std::array<WindowTable, V> a;
      for (int j = 0; j < V; ++j) a[j] = make_window<B>(j);
      return a;
    }();
    const int64_t off = blk * (V * 2 * B);
    const __m128i bytes = load16_in_row(row, off, rowbytes);
    const __m256i v = _mm256_broadcastsi128_si256(bytes);
    for (int j = 0; j < V; ++j) {
      const __m256i c = _mm256_shuffle_epi8(v, t[j].shuffle);
      out[j] = _mm256_and_si256(_mm256_srli_epi16(_mm256_mullo_epi16(c, t[j].mul), 7),
                                _mm256_set1_epi16((1 << B) - 1));
    }
  }
}

// The symmetric int8 scale of the G values at v (a multiple of 8): *dx = max|x| / 127; returns
// 127 / max|x| in every lane (0 for an all-zero group).
inline __m256 group_scale(const float* v, int G, float* dx) {
  const __m256 absmask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  __m256 mx = _mm256_setzero_ps();
  for (int i = 0; i < G; i += 8) {
    mx = _mm256_max_ps(mx, _mm256_and_ps(_mm256_loadu_ps(v + i), absmask));
  }
  __m128 h = _mm_max_ps(_mm256_castps256_ps128(mx), _mm256_extractf128_ps(mx, 1));
  h = _mm_max_ps(h, _mm_movehl_ps(h, h));
  h = _mm_max_ss(h, _mm_movehdup_ps(h));
  const float amax = _mm_cvtss_f32(h);
  *dx = amax / 127.0f;
  return _mm256_set1_ps(amax > 0.0f ? 127.0f / amax : 0.0f);
}

// One row of x quantised per group, in natural order: q [K], dx [K/G] the scales.
inline void quantize_row(const float* xr, int K, int G, int16_t* q, float* dx) {
  const int ng = K / G;
  for (int g = 0; g < ng; ++g) {
    const float* v = xr + g * G;
    const __m256 iv = group_scale(v, G, dx + g);
    const __m256i lo = _mm256_set1_epi32(-127), hi = _mm256_set1_epi32(127);
    int16_t* d = q + g * G;
    for (int i = 0; i < G; i += 16) {
      // Rounded to nearest even (the default rounding mode), as nearbyint.
      __m256i a = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(v + i), iv));
      __m256i b = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(v + i + 8), iv));
      a = _mm256_min_epi32(_mm256_max_epi32(a, lo), hi);
      b = _mm256_min_epi32(_mm256_max_epi32(b, lo), hi);
      __m256i p = _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i), p);
    }
  }
}

inline __m256i madd_acc(__m256i acc, __m256i codes, const int16_t* x) {
  return _mm256_add_epi32(
      acc, _mm256_madd_epi16(codes, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x))));
}

template <int B, int MB, int NW>
void i8_rows(const uint8_t* w0, int64_t rowbytes, const float* sc, const float* bi, int ng, int G,
             const int16_t* xq, int K, const float* dx, const float* xs, float* y, int64_t ldy,
             const uint8_t* pf_end = nullptr) {
  constexpr Perm P = i8_perm<B>();
  constexpr int C = P.S / 16;
  const int bpg = G / P.S;
  const RowPrefetch pf = row_prefetch<NW>(rowbytes, pf_end);
  __m256 tot[MB][NW];
  for (int m = 0; m < MB; ++m)
    for (int n = 0; n < NW; ++n) tot[m][n] = _mm256_setzero_ps();
  for (int g = 0; g < ng; ++g) {
    __m256i acc[MB][NW];
    for (int m = 0; m < MB; ++m)
      for (int n = 0; n < NW; ++n) acc[m][n] = _mm256_setzero_si256();
    for (int blk = g * bpg; blk < (g + 1) * bpg; ++blk) {
      prefetch_rows<NW * P.S * B / 8>(pf, w0, blk);
      for (int n = 0; n < NW; ++n) {
        __m256i q[C];
        unpack_i16<B>(w0 + n * rowbytes, blk, rowbytes, q);
        for (int j = 0; j < C; ++j)
          for (int m = 0; m < MB; ++m)
            acc[m][n] = madd_acc(acc[m][n], q[j], xq + m * K + blk * P.S + j * 16);
      }
    }
    for (int m = 0; m < MB; ++m) {
      const float d = dx[m * ng + g];
      for (int n = 0; n < NW; ++n) {
        __m256 s = _mm256_set1_ps(sc[n * ng + g] * d);
        tot[m][n] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(acc[m][n]), s, tot[m][n]);
      }
    }
  }
  for (int m = 0; m < MB; ++m)
    for (int n = 0; n < NW; ++n)
      y[m * ldy + n] = finish(tot[m][n], bi ? bi + n * ng : nullptr, xs + m * ng, ng);
}

// 4-, 2- and 1-bit codes against int8 x, whole bytes at a time: 32 packed bytes hold 32 * KB codes
// (KB = 8 / B), byte j holding codes KB * j + k at bits B * k; shifted and masked they give KB
// vectors of byte codes, vector k multiplied with the 32 x bytes of codes KB * j + k (x is in
// that order, see quantize_row_bytes) by unsigned-by-signed pairwise multiply-adds. A block's
// 16-bit sums stay below KB * 2 * (2^B - 1) * 127: 7620 at 4 bits, 3048 at 2, 2032 at 1.

// Whether the byte kernels take a product: groups of whole blocks, or whole blocks of groups.
inline bool bytes_kernel(int B, int K, int G) {
  if (B != 4 && B != 2 && B != 1) return false;
  const int block = 256 / B;
  return (G == 32 || G == 64 || G == 128) && K % block == 0 && K % G == 0;
}

// Floats of v for the groups [0, n) of a chunk of eight, zeros past it.
inline __m256 load_groups(const float* v, int n) {
  if (n == 8) return _mm256_loadu_ps(v);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  return _mm256_maskload_ps(v, _mm256_cmpgt_epi32(_mm256_set1_epi32(n), lanes));
}

// One weight row against MB rows of x, front to back eight groups at a time. The eight groups'
// 16-bit sums are reduced together by horizontal adds (exact, so in any order) to one 32-bit sum
// per group in its own lane, then scaled and accumulated in that lane: the per-group work is
// shared by eight groups, and a row is one forward stream for the prefetcher. A group spans
// BPG blocks, or a block GPB groups (its halves or quarters). The row's scales and biases (sc,
// bi: ng elements of dtype sdt; bi may be null) are read in place. An output's steps depend on
// its row alone, not on MB or the rows around it.
template <int MB, int B, int BPG, int GPB>
void i8_row_bytes(const uint8_t* w, const char* sc, const char* bi, Dtype sdt, int ng,
                  const int8_t* xq, int K, const float* dx, const float* xs, float* y, int64_t ldy,
                  const RowPrefetch& pf) {
  constexpr int KB = 8 / B;          // byte vectors per block
  constexpr int kCodes = 32 * KB;    // codes per block (32 packed bytes)
  constexpr int NB = 8 * BPG / GPB;  // blocks per chunk of eight groups
  const __m256i mask = _mm256_set1_epi8(static_cast<char>((1 << B) - 1));
  const __m256i ones = _mm256_set1_epi16(1);
  const size_t es = sdt.size;
  __m256 tot[MB], bdot[MB];
  for (int m = 0; m < MB; ++m) tot[m] = bdot[m] = _mm256_setzero_ps();
  // A chunk of eight groups (Full), or the row's last, shorter one.
  auto chunk = [&]<bool Full>(int g0) __attribute__((always_inline)) {
    const int gn = Full ? 8 : ng - g0;
    const int nb = gn * BPG / GPB;  // blocks in this chunk (groups fill whole blocks)
    const int b0 = g0 * BPG / GPB;
    prefetch_rows<NB * 32>(pf, w, g0 / 8);
    // Block b0 + i's 16-bit sums (zeros past the chunk's last block).
    auto block = [&](int i, __m256i* out) __attribute__((always_inline)) {
      for (int m = 0; m < MB; ++m) out[m] = _mm256_setzero_si256();
      if (!Full && i >= nb) return;
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + (b0 + i) * 32));
      for (int k = 0; k < KB; ++k) {
        const __m256i c = _mm256_and_si256(k ? _mm256_srli_epi16(v, B * k) : v, mask);
        for (int m = 0; m < MB; ++m) {
          const int8_t* xb = xq + m * K + (b0 + i) * kCodes + 32 * k;
          const __m256i xv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xb));
          out[m] = _mm256_add_epi16(out[m], _mm256_maddubs_epi16(c, xv));
        }
      }
    };
    __m256i sums[MB];
    if constexpr (GPB == 1) {
      // Group j's 16-bit sums, below BPG times a block's.
      auto group = [&](int j, __m256i* out) __attribute__((always_inline)) {
        block(j * BPG, out);
        for (int b = 1; b < BPG; ++b) {
          __m256i more[MB];
          block(j * BPG + b, more);
          for (int m = 0; m < MB; ++m) out[m] = _mm256_add_epi16(out[m], more[m]);
        }
      };
      // Groups j, j + 1 as 16-bit pair sums, below 2 * BPG times a block's.
      auto pair = [&](int j, __m256i* out) __attribute__((always_inline)) {
        __m256i e[MB], o[MB];
        group(j, e);
        group(j + 1, o);
        for (int m = 0; m < MB; ++m) out[m] = _mm256_hadd_epi16(e[m], o[m]);
      };
      // Groups j .. j + 3 as 32-bit sums, per 128-bit half (a further 16-bit level fits when
      // BPG is 1: four times a block's).
      auto quad = [&](int j, __m256i* out) __attribute__((always_inline)) {
        __m256i a[MB], b[MB];
        pair(j, a);
        pair(j + 2, b);
        for (int m = 0; m < MB; ++m) {
          out[m] = BPG == 1 ? _mm256_madd_epi16(_mm256_hadd_epi16(a[m], b[m]), ones)
                            : _mm256_hadd_epi32(_mm256_madd_epi16(a[m], ones),
                                                _mm256_madd_epi16(b[m], ones));
        }
      };
      __m256i c0[MB], c1[MB];
      quad(0, c0);
      quad(4, c1);
      for (int m = 0; m < MB; ++m) {
        sums[m] = _mm256_add_epi32(_mm256_permute2x128_si256(c0[m], c1[m], 0x20),
                                   _mm256_permute2x128_si256(c0[m], c1[m], 0x31));
      }
    } else if constexpr (GPB == 2) {
      // Block i holds groups 2i (low half) and 2i + 1 (high half); two levels of pair sums
      // (four times a block's) leave, per half, blocks 0-3: groups 0, 2, 4, 6 and 1, 3, 5, 7.
      __m256i p0[MB], p1[MB], p2[MB], p3[MB];
      block(0, p0);
      block(1, p1);
      block(2, p2);
      block(3, p3);
      const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
      for (int m = 0; m < MB; ++m) {
        const __m256i a =
            _mm256_hadd_epi16(_mm256_hadd_epi16(p0[m], p1[m]), _mm256_hadd_epi16(p2[m], p3[m]));
        sums[m] = _mm256_permutevar8x32_epi32(_mm256_madd_epi16(a, ones), order);
      }
    } else if constexpr (GPB == 8) {
      // The block's eight groups are its 32-bit lanes' pairs of 16-bit sums.
      __m256i p0[MB];
      block(0, p0);
      for (int m = 0; m < MB; ++m) sums[m] = _mm256_madd_epi16(p0[m], ones);
    } else {
      // Block i holds groups 4i .. 4i + 3 (its quarters); one level of pair sums leaves, per
      // half, groups 0, 1, 4, 5 and 2, 3, 6, 7.
      static_assert(GPB == 4);
      __m256i p0[MB], p1[MB];
      block(0, p0);
      block(1, p1);
      const __m256i order = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
      for (int m = 0; m < MB; ++m) {
        sums[m] = _mm256_permutevar8x32_epi32(
            _mm256_madd_epi16(_mm256_hadd_epi16(p0[m], p1[m]), ones), order);
      }
    }
    // The row's scales are read in their own dtype; a short chunk's are padded with zeros.
    __m256 s;
    if constexpr (Full) {
      s = load_x8(sc + g0 * es, sdt);
    } else {
      float part[8] = {};
      load_f32(sc + g0 * es, sdt, 1, gn, part);
      s = _mm256_loadu_ps(part);
    }
    for (int m = 0; m < MB; ++m) {
      const __m256 sd = _mm256_mul_ps(s, load_groups(dx + m * ng + g0, gn));
      tot[m] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sums[m]), sd, tot[m]);
      // The biases' dot with the group sums of x, in the steps of finish().
      if (Full && bi) {
        bdot[m] =
            _mm256_fmadd_ps(load_x8(bi + g0 * es, sdt), _mm256_loadu_ps(xs + m * ng + g0), bdot[m]);
      }
    }
  };
  int g0 = 0;
  for (; g0 + 8 <= ng; g0 += 8) chunk.template operator()<true>(g0);
  const int full = g0;
  if (g0 < ng) chunk.template operator()<false>(g0);
  for (int m = 0; m < MB; ++m) {
    float bt = 0.0f;
    if (bi) {
      bt = hsum8(bdot[m]);
      for (int g = full; g < ng; ++g) {
        float b;
        load_f32(bi + g * es, sdt, 1, 1, &b);
        bt = std::fma(b, xs[m * ng + g], bt);
      }
    }
    y[m * ldy] = hsum8(tot[m]) + bt;
  }
}

// The 64 bytes [a | b] as their 32 even bytes and their 32 odd ones.
inline void split_bytes(__m256i a, __m256i b, __m256i& even, __m256i& odd) {
  // Within each 16 bytes: the 8 even bytes, then the 8 odd ones.
  const __m256i split = _mm256_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15, 0, 2,
                                         4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
  a = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(a, split), 0xD8);  // [evens | odds] of a
  b = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(b, split), 0xD8);
  even = _mm256_permute2x128_si256(a, b, 0x20);
  odd = _mm256_permute2x128_si256(a, b, 0x31);
}

// The 32 * KB bytes v (in order) as KB runs of 32, run k holding bytes KB * j + k: the even
// bytes hold runs 0, 2, 4, ... and the odd ones 1, 3, 5, ..., each in the order of KB / 2 runs.
template <int KB>
void order_runs(__m256i* v) {
  if constexpr (KB > 1) {
    __m256i e[KB / 2], o[KB / 2];
    for (int i = 0; i < KB / 2; ++i) split_bytes(v[2 * i], v[2 * i + 1], e[i], o[i]);
    order_runs<KB / 2>(e);
    order_runs<KB / 2>(o);
    for (int r = 0; r < KB / 2; ++r) {
      v[2 * r] = e[r];
      v[2 * r + 1] = o[r];
    }
  }
}

// One row of x (f32, bf16 or f16 at r) for the int8 kernels, one pass over each group held in
// registers: its group sums as group_sums gives them (xs), its codes and scales as quantize_row
// gives them (dx), the codes as int8 in natural order.
template <int G>
void quantize_row_natural(const char* r, Dtype dt, int K, int8_t* q, float* dx, float* xs) {
  static_assert(G % 32 == 0 && G <= 128);
  const int ng = K / G;
  const size_t es = dt.size;
  const __m256 absmask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  // packs_epi32 then packs_epi16 leave the dwords of 32 codes as 0,2,4,6,1,3,5,7 (4 codes each).
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  const __m256i lo = _mm256_set1_epi8(-127);
  for (int g = 0; g < ng; ++g) {
    const char* p = r + static_cast<size_t>(g) * G * es;
    __m256 v[G / 8];
    __m256 sum = _mm256_setzero_ps(), mx = _mm256_setzero_ps();
    for (int i = 0; i < G / 8; ++i) {
      v[i] = load_x8(p + 8 * i * es, dt);
      sum = _mm256_add_ps(sum, v[i]);
      mx = _mm256_max_ps(mx, _mm256_and_ps(v[i], absmask));
    }
    xs[g] = hsum8(sum);
    __m128 h = _mm_max_ps(_mm256_castps256_ps128(mx), _mm256_extractf128_ps(mx, 1));
    h = _mm_max_ps(h, _mm_movehl_ps(h, h));
    h = _mm_max_ss(h, _mm_movehdup_ps(h));
    const float amax = _mm_cvtss_f32(h);
    dx[g] = amax / 127.0f;
    const __m256 iv = _mm256_set1_ps(amax > 0.0f ? 127.0f / amax : 0.0f);
    for (int i = 0; i < G / 32; ++i) {
      // 32 codes as int8 in natural order; the saturating packs and the floor at -127 give the
      // clamp to [-127, 127] of quantize_row.
      __m256i c[4];
      for (int j = 0; j < 4; ++j) c[j] = _mm256_cvtps_epi32(_mm256_mul_ps(v[4 * i + j], iv));
      __m256i b =
          _mm256_packs_epi16(_mm256_packs_epi32(c[0], c[1]), _mm256_packs_epi32(c[2], c[3]));
      b = _mm256_max_epi8(_mm256_permutevar8x32_epi32(b, order), lo);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + g * G + 32 * i), b);
    }
  }
}

// The same for the byte kernels, the codes in their order: each block of 256 / B codes as
// KB = 8 / B runs of 32, run k holding codes KB * j + k.
template <int B, int G>
void quantize_row_bytes(const char* r, Dtype dt, int K, int8_t* q, float* dx, float* xs) {
  quantize_row_natural<G>(r, dt, K, q, dx, xs);
  constexpr int KB = 8 / B;
  for (int i = 0; i < K; i += 32 * KB) {
    __m256i v[KB];
    for (int j = 0; j < KB; ++j) {
      v[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + i + 32 * j));
    }
    order_runs<KB>(v);
    for (int j = 0; j < KB; ++j) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + i + 32 * j), v[j]);
    }
  }
}

// x for the int8 kernels: xs [M][K/G] group sums, dx [M][K/G] the rows' group scales, and the
// codes, xq8 [M][K] (byte kernels) or xq [M][K] in i8_perm order (the others).
struct Int8X {
  float *xs, *dx;
  int16_t* xq;
  int8_t* xq8;
};

template <int B>
void prepare_x_int8(const QmmArgs& a, bool bytes, const Int8X& o, float* tmp, int16_t* q16) {
  const int ng = a.K / a.G;
  for (int m = 0; m < a.M; ++m) {
    if constexpr (B == 1 || B == 2 || B == 4) {
      if (bytes) {
        // x's dtype is f32, bf16 or f16 (see QmmArgs), the groups 32, 64 or 128 (bytes_kernel).
        const char* r = static_cast<const char*>(a.x) + m * a.ldx * a.xdt.size;
        int8_t* q = o.xq8 + static_cast<size_t>(m) * a.K;
        float *dx = o.dx + m * ng, *xs = o.xs + m * ng;
        if (a.G == 32) {
          quantize_row_bytes<B, 32>(r, a.xdt, a.K, q, dx, xs);
        } else if (a.G == 64) {
          quantize_row_bytes<B, 64>(r, a.xdt, a.K, q, dx, xs);
        } else {
          quantize_row_bytes<B, 128>(r, a.xdt, a.K, q, dx, xs);
        }
        continue;
      }
    }
    const float* r = x_row(a, m, tmp);
    group_sums(r, a.K, 1, a.K, a.G, o.xs + m * ng);
    quantize_row(r, a.K, a.G, q16, o.dx + m * ng);
    permute_row(q16, o.xq + static_cast<size_t>(m) * a.K, a.K, i8_perm<B>());
  }
}

// --- blocked int8 products for many rows (4-bit codes) ----------------------------------
//
// Products of a few rows on with the int8 setting: a panel of 16 weight rows is unpacked once to
// bytes, interleaved so that one 32-byte vector holds four codes of each of eight rows, and every
// tile of two or three rows of x runs over it: a broadcast of four codes of a row of x against
// such a vector gives, by unsigned-by-signed multiply-adds, eight rows' partial sums side by
// side. Each output's group sums are exact integers (in whatever order they are added), and they
// are scaled and accumulated in the steps of i8_row_bytes: its lane i of the eight groups at a
// time is here the running value of the groups i, i + 8, ... of that output (eight per output,
// kept in memory), and its horizontal sums are taken in the same order, so every output has the
// bits of the one-row kernel whatever the call's rows, the tile it falls in or the thread count.
inline constexpr int kI8MR = 3;      // rows of x per tile (the last two of 2 where 3s leave 1)
inline constexpr int kI8Panel = 16;  // weight rows per panel (two vectors of eight)
// From this many rows of x on (fewer: the row kernels, which unpack each weight block in
// registers for every four rows, are faster at 4 and 8 threads).
inline constexpr int kI8Blocked = 12;

// First row of tile t of M rows: tiles of three, the last two of two where threes would leave a
// tile of one (4 rows as 2 + 2, 7 as 3 + 2 + 2), whose weight loads would serve a single row.
inline int i8_tiles(int M) { return (M + kI8MR - 1) / kI8MR; }
inline int i8_tile_row(int M, int t) {
  const bool twos = M % kI8MR == 1 && M > 1;
  return twos ? std::min(kI8MR * t, M - 2 * (i8_tiles(M) - t)) : std::min(kI8MR * t, M);
}

// v[r] (eight rows of eight dwords) becomes v[j]: dword j of every row, row r in dword r.
inline void transpose8_epi32(__m256i v[8]) {
  __m256i t[8], u[8];
  for (int i = 0; i < 4; ++i) {
    t[2 * i] = _mm256_unpacklo_epi32(v[2 * i], v[2 * i + 1]);
    t[2 * i + 1] = _mm256_unpackhi_epi32(v[2 * i], v[2 * i + 1]);
  }
  for (int i = 0; i < 2; ++i) {
    u[4 * i + 0] = _mm256_unpacklo_epi64(t[4 * i], t[4 * i + 2]);
    u[4 * i + 1] = _mm256_unpackhi_epi64(t[4 * i], t[4 * i + 2]);
    u[4 * i + 2] = _mm256_unpacklo_epi64(t[4 * i + 1], t[4 * i + 3]);
    u[4 * i + 3] = _mm256_unpackhi_epi64(t[4 * i + 1], t[4 * i + 3]);
  }
  for (int j = 0; j < 4; ++j) {
    v[j] = _mm256_permute2x128_si256(u[j], u[4 + j], 0x20);
    v[j + 4] = _mm256_permute2x128_si256(u[j], u[4 + j], 0x31);
  }
}

// Rows [0, rows) (rows <= 16; zero codes past them) of 4-bit codes, each K codes at rowbytes,
// as panel[t][v][r][i]: for t = 2j the low nibbles of the four bytes of dword j of row 8v + r
// (codes 8j, 8j + 2, 8j + 4, 8j + 6), for t = 2j + 1 their high nibbles (codes 8j + 1, ...,
// 8j + 7): the rows' dwords are turned side by side as they are, then split, which is the order
// of x's codes in the tiles (pair_order).
inline void pack_nibble_panel(const uint8_t* w0, int64_t rowbytes, int rows, int K,
                              uint8_t* panel) {
  const __m256i mask = _mm256_set1_epi8(15);
  for (int v = 0; v < 2; ++v) {
    for (int blk = 0; blk < K / 64; ++blk) {
      __m256i d[8];
      for (int r = 0; r < 8; ++r) {
        const int row = 8 * v + r;
        d[r] = row < rows ? _mm256_loadu_si256(
                                reinterpret_cast<const __m256i*>(w0 + row * rowbytes + blk * 32))
                          : _mm256_setzero_si256();
      }
      transpose8_epi32(d);
      for (int j = 0; j < 8; ++j) {
        const int t = 2 * (blk * 8 + j);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(panel + (t * 2 + v) * 32),
                            _mm256_and_si256(d[j], mask));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(panel + ((t + 1) * 2 + v) * 32),
                            _mm256_and_si256(_mm256_srli_epi16(d[j], 4), mask));
      }
    }
  }
}

// The int8 codes of a row of x (natural order, K a multiple of 32) in the panels' order: within
// every eight, the four even codes, then the four odd ones.
inline void pair_order(int8_t* q, int K) {
  const __m256i order = _mm256_setr_epi8(0, 2, 4, 6, 1, 3, 5, 7, 8, 10, 12, 14, 9, 11, 13, 15, 0, 2,
                                         4, 6, 1, 3, 5, 7, 8, 10, 12, 14, 9, 11, 13, 15);
  for (int k = 0; k < K; k += 32) {
    __m256i* p = reinterpret_cast<__m256i*>(q + k);
    _mm256_storeu_si256(p, _mm256_shuffle_epi8(_mm256_loadu_si256(p), order));
  }
}

// One tile: MR rows of x (int8 codes in pair_order, row stride K) against the 16 rows of a
// panel. For every group, its integer sums and then tot[m][v][g % 8] += sum * (scale * dx):
// sct holds the panel's scales as [group][16 rows], dx the rows' group scales.
template <int MR, int G>
void i8_panel_tile(const uint8_t* panel, const int8_t* x, int K, const float* sct, const float* dx,
                   int ng, float* tot) {
  const __m256i ones = _mm256_set1_epi16(1);
  for (int i = 0; i < MR * 2 * 8 * 8; i += 8) _mm256_storeu_ps(tot + i, _mm256_setzero_ps());
  for (int g = 0; g < ng; ++g) {
    __m256i acc32[MR][2];
    for (int h = 0; h < G / 32; ++h) {
      // Eight steps of four codes: 16-bit sums stay below 8 * 2 * 15 * 127.
      __m256i acc16[MR][2];
      for (int m = 0; m < MR; ++m) acc16[m][0] = acc16[m][1] = _mm256_setzero_si256();
      const int t0 = g * (G / 4) + h * 8;
      for (int s = 0; s < 8; ++s) {
        const int t = t0 + s;
        const __m256i w0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(panel + t * 64));
        const __m256i w1 =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(panel + t * 64 + 32));
        for (int m = 0; m < MR; ++m) {
          int32_t four;
          std::memcpy(&four, x + static_cast<size_t>(m) * K + 4 * t, 4);
          const __m256i xb = _mm256_set1_epi32(four);
          acc16[m][0] = _mm256_add_epi16(acc16[m][0], _mm256_maddubs_epi16(w0, xb));
          acc16[m][1] = _mm256_add_epi16(acc16[m][1], _mm256_maddubs_epi16(w1, xb));
          // Each sum in its register, step after step: integer adds may be reassociated, and
          // left to itself the compiler makes every step's products first (spilling them all).
          asm("" : "+x"(acc16[m][0]), "+x"(acc16[m][1]));
        }
      }
      for (int m = 0; m < MR; ++m)
        for (int v = 0; v < 2; ++v) {
          const __m256i s32 = _mm256_madd_epi16(acc16[m][v], ones);
          acc32[m][v] = h ? _mm256_add_epi32(acc32[m][v], s32) : s32;
        }
    }
    const __m256 s0 = _mm256_loadu_ps(sct + g * 16), s1 = _mm256_loadu_ps(sct + g * 16 + 8);
    for (int m = 0; m < MR; ++m) {
      const __m256 d = _mm256_set1_ps(dx[m * ng + g]);
      for (int v = 0; v < 2; ++v) {
        const __m256 sd = _mm256_mul_ps(v ? s1 : s0, d);
        float* t = tot + ((m * 2 + v) * 8 + g % 8) * 8;
        _mm256_storeu_ps(t,
                         _mm256_fmadd_ps(_mm256_cvtepi32_ps(acc32[m][v]), sd, _mm256_loadu_ps(t)));
      }
    }
  }
}

// hsum8's additions over eight vectors of lanes (lane by lane).
inline __m256 hsum8_lanes(const float* r) {
  auto at = [&](int i) { return _mm256_loadu_ps(r + i * 8); };
  const __m256 s0 = _mm256_add_ps(at(0), at(4)), s1 = _mm256_add_ps(at(1), at(5));
  const __m256 s2 = _mm256_add_ps(at(2), at(6)), s3 = _mm256_add_ps(at(3), at(7));
  return _mm256_add_ps(_mm256_add_ps(s0, s2), _mm256_add_ps(s1, s3));
}

inline thread_local std::vector<uint8_t> t_panel8;
inline thread_local std::vector<float> t_row;

// Scales (or biases) of the panel's rows [n0, n0 + rows) as out[g * 16 + r], zeros past its rows:
// the rows converted as they lie, then turned eight rows by eight groups at a time.
inline void panel_scales(const void* base, Dtype dt, int64_t n0, int rows, int64_t lds, int ng,
                         float* out) {
  float* tmp = scratch(t_row, static_cast<size_t>(kI8Panel) * ng);
  scales_rows(base, dt, n0, rows, lds, ng, tmp);
  std::fill(tmp + static_cast<size_t>(rows) * ng, tmp + static_cast<size_t>(kI8Panel) * ng, 0.0f);
  int g = 0;
  for (; g + 8 <= ng; g += 8) {
    for (int h = 0; h < kI8Panel; h += 8) {
      __m256 v[8];
      for (int j = 0; j < 8; ++j) v[j] = _mm256_loadu_ps(tmp + (h + j) * ng + g);
      transpose8(v);
      for (int j = 0; j < 8; ++j) _mm256_storeu_ps(out + (g + j) * kI8Panel + h, v[j]);
    }
  }
  for (; g < ng; ++g)
    for (int r = 0; r < kI8Panel; ++r) out[g * kI8Panel + r] = tmp[r * ng + g];
}
// The panel a thread's t_panel8 holds: call number (next_call) and panel index.
struct HavePanel {
  int64_t call = -1;
  int panel = -1;
};
inline thread_local HavePanel t_have_panel;

// The products of the parts (one x: they share x, M, K, G and the dtype of x; one part is one
// product): x is quantised once for all of them, and the panels of every part, part after part,
// are the jobs of one parallel section.
inline void qmm_t_int8_blocked(const QmmArgs* parts, int count) {
  const QmmArgs& x = parts[0];
  const int ng = x.K / x.G;
  const size_t mk = static_cast<size_t>(x.M) * x.K, mg = static_cast<size_t>(x.M) * ng;
  std::vector<int8_t> xq(mk);
  std::vector<float> dx(mg), xs(mg);
  auto quantize = [&](size_t m) {
    const char* r = static_cast<const char*>(x.x) + m * x.ldx * x.xdt.size;
    int8_t* q = xq.data() + m * x.K;
    float *d = dx.data() + m * ng, *s = xs.data() + m * ng;
    if (x.G == 32) {
      quantize_row_natural<32>(r, x.xdt, x.K, q, d, s);
    } else if (x.G == 64) {
      quantize_row_natural<64>(r, x.xdt, x.K, q, d, s);
    } else {
      quantize_row_natural<128>(r, x.xdt, x.K, q, d, s);
    }
    pair_order(q, x.K);
  };
  // A few rows take less than a parallel section costs.
  if (x.M <= 16) {
    for (int m = 0; m < x.M; ++m) quantize(static_cast<size_t>(m));
  } else {
    parallel_for(static_cast<size_t>(x.M), 8, [&](size_t m0, size_t m1) {
      for (size_t m = m0; m < m1; ++m) quantize(m);
    });
  }
  const int tiles = i8_tiles(x.M);
  const int full = ng / 8 * 8;
  const int64_t call = static_cast<int64_t>(next_call());
  int first[kMaxParts + 1];  // the first panel of each part
  first[0] = 0;
  for (int k = 0; k < count; ++k) first[k + 1] = first[k] + (parts[k].N + kI8Panel - 1) / kI8Panel;
  for_panel_jobs(first[count] * kI8Panel, kI8Panel, tiles, tiles, [&](int pj, int tb, int te) {
    int k = 0;
    while (pj >= first[k + 1]) ++k;
    const QmmArgs& a = parts[k];
    const int p = pj - first[k];
    const int64_t rowbytes = a.ldw * 4;
    const uint8_t* wbase = reinterpret_cast<const uint8_t*>(a.w);
    uint8_t* panel = scratch_aligned(t_panel8, static_cast<size_t>(kI8Panel) * a.K);
    float* sct = scratch(t_sc, static_cast<size_t>(ng) * kI8Panel);
    float* bit = scratch(t_bi, static_cast<size_t>(ng) * kI8Panel);
    float* tot = scratch(t_tot, kI8MR * 2 * 64 + kI8MR * kI8Panel);
    float* yt = tot + kI8MR * 2 * 64;
    const int n0 = p * kI8Panel, rows = std::min(kI8Panel, a.N - n0);
    // The thread's last job may have left this panel unpacked (jobs go panel by panel).
    if (t_have_panel.call != call || t_have_panel.panel != pj) {
      pack_nibble_panel(wbase + n0 * rowbytes, rowbytes, rows, a.K, panel);
      panel_scales(a.scales, a.sdt, n0, rows, a.lds, ng, sct);
      if (a.biases) panel_scales(a.biases, a.sdt, n0, rows, a.lds, ng, bit);
      t_have_panel = {call, pj};
    }
    for (int tile = tb; tile < te; ++tile) {
      const int m0 = i8_tile_row(a.M, tile), mr = i8_tile_row(a.M, tile + 1) - m0;
      const int8_t* xm = xq.data() + static_cast<size_t>(m0) * a.K;
      const float* dm = dx.data() + static_cast<size_t>(m0) * ng;
      auto run = [&]<int MR>() {
        if (a.G == 32) {
          i8_panel_tile<MR, 32>(panel, xm, a.K, sct, dm, ng, tot);
        } else if (a.G == 64) {
          i8_panel_tile<MR, 64>(panel, xm, a.K, sct, dm, ng, tot);
        } else {
          i8_panel_tile<MR, 128>(panel, xm, a.K, sct, dm, ng, tot);
        }
      };
      if (mr == 3) {
        run.template operator()<3>();
      } else if (mr == 2) {
        run.template operator()<2>();
      } else {
        run.template operator()<1>();
      }
      for (int m = 0; m < mr; ++m) {
        const float* xsm = xs.data() + static_cast<size_t>(m0 + m) * ng;
        for (int v = 0; v < 2; ++v) {
          const __m256 u = hsum8_lanes(tot + (m * 2 + v) * 64);
          __m256 bt = _mm256_setzero_ps();
          if (a.biases) {
            // The biases' dot with the group sums of x as i8_row_bytes takes it: groups of
            // whole runs of eight by lanes, then the rest one by one.
            float bd[64];
            for (int i = 0; i < 64; i += 8) _mm256_storeu_ps(bd + i, _mm256_setzero_ps());
            for (int g = 0; g < full; ++g) {
              float* r = bd + (g % 8) * 8;
              _mm256_storeu_ps(r, _mm256_fmadd_ps(_mm256_loadu_ps(bit + g * kI8Panel + v * 8),
                                                  _mm256_set1_ps(xsm[g]), _mm256_loadu_ps(r)));
            }
            bt = hsum8_lanes(bd);
            for (int g = full; g < ng; ++g) {
              bt = _mm256_fmadd_ps(_mm256_loadu_ps(bit + g * kI8Panel + v * 8),
                                   _mm256_set1_ps(xsm[g]), bt);
            }
          }
          _mm256_storeu_ps(yt + m * kI8Panel + v * 8, _mm256_add_ps(u, bt));
        }
        store_f32(
            yt + m * kI8Panel, a.ydt, 1, rows,
            static_cast<char*>(a.y) + (static_cast<int64_t>(m0 + m) * a.ldy + n0) * a.ydt.size);
      }
    }
  });
}

// Rows [n0, n1) of a (rows read up to nend) with the int8 kernels, x prepared in xo.
template <int B>
void int8_rows_range(const QmmArgs& a, const Int8X& xo, bool bytes, int n0, int n1, int nend) {
  const int ng = a.K / a.G;
  const int64_t rowbytes = a.ldw * 4;
  const uint8_t* wbase = reinterpret_cast<const uint8_t*>(a.w);
  constexpr int kNW = 8;
  const float* xs = xo.xs;
  const float* dx = xo.dx;
  const int16_t* xq = xo.xq;
  const int8_t* xq8 = xo.xq8;
  float* sc = scratch(t_sc, kNW * ng);
  float* bi = scratch(t_bi, kNW * ng);
  const uint8_t* pf_end = wbase + nend * rowbytes;
  for (int n = n0; n < n1; n += kNW) {
    int nw = std::min(kNW, n1 - n);
    prefetch_scales(a, n + 2 * kNW, std::min(n + 3 * kNW, nend));
    const uint8_t* w0 = wbase + n * rowbytes;
    const StepOut out(a, n, nw);
    const int64_t ldy = out.ld();
    if constexpr (B == 1 || B == 2 || B == 4) {
      if (bytes) {
        const int64_t srow = a.lds * static_cast<int64_t>(a.sdt.size);
        const char* s0 = static_cast<const char*>(a.scales) + n * srow;
        const char* b0 = a.biases ? static_cast<const char*>(a.biases) + n * srow : nullptr;
        // Row by row, four rows of x at a time, then two, then one (the block's rows stay in L1
        // for the next rows).
        const RowPrefetch pf = row_prefetch<kNW>(rowbytes, pf_end);
        constexpr int kBlock = 256 / B;  // codes per 32 packed bytes
        for (int m = 0; m < a.M;) {
          const int8_t* xm = xq8 + static_cast<size_t>(m) * a.K;
          const float* dm = dx + m * ng;
          const float* xsm = xs + m * ng;
          float* ym = out.at(m);
          auto rows = [&]<int MB, int BPG, int GPB>() {
            for (int r = 0; r < nw; ++r) {
              i8_row_bytes<MB, B, BPG, GPB>(w0 + r * rowbytes, s0 + r * srow,
                                            b0 ? b0 + r * srow : nullptr, a.sdt, ng, xm, a.K, dm,
                                            xsm, ym + r, ldy, pf);
            }
          };
          // Groups of two blocks, one, or two, four or eight groups in a block.
          auto run = [&]<int MB>() {
            if (a.G == 2 * kBlock) {
              if constexpr (B == 4) rows.template operator()<MB, 2, 1>();
            } else if (a.G == kBlock) {
              if constexpr (B != 1) rows.template operator()<MB, 1, 1>();
            } else if (a.G * 2 == kBlock) {
              rows.template operator()<MB, 1, 2>();
            } else if (a.G * 4 == kBlock) {
              if constexpr (B != 4) rows.template operator()<MB, 1, 4>();
            } else {
              if constexpr (B == 1) rows.template operator()<MB, 1, 8>();
            }
          };
          if (a.M - m >= 4) {
            run.template operator()<4>();
            m += 4;
          } else if (a.M - m >= 2) {
            run.template operator()<2>();
            m += 2;
          } else {
            run.template operator()<1>();
            m += 1;
          }
        }
        out.flush();
        continue;
      }
    }
    scales_rows(a.scales, a.sdt, n, nw, a.lds, ng, sc);
    if (a.biases) scales_rows(a.biases, a.sdt, n, nw, a.lds, ng, bi);
    const float* bp = a.biases ? bi : nullptr;
    for (int m = 0; m < a.M;) {
      int mb = std::min(2, a.M - m);
      const float* dm = dx + m * ng;
      const float* xsm = xs + m * ng;
      float* ym = out.at(m);
      // The same kernel for every M and row position; only the register blocking varies.
      auto rows = [&]<int MB, int NW>(int r) {
        const float* br = bp ? bp + r * ng : nullptr;
        i8_rows<B, MB, NW>(w0 + r * rowbytes, rowbytes, sc + r * ng, br, ng, a.G,
                           xq + static_cast<size_t>(m) * a.K, a.K, dm, xsm, ym + r, ldy,
                           NW == kNW ? pf_end : nullptr);
      };
      if (nw == kNW && mb == 2) {
        rows.template operator()<2, 4>(0);
        rows.template operator()<2, 4>(4);
      } else if (nw == kNW) {
        rows.template operator()<1, 8>(0);
      } else if (nw == 4 && mb == 2) {
        rows.template operator()<2, 4>(0);
      } else if (nw == 4) {
        rows.template operator()<1, 4>(0);
      } else {
        mb = 1;
        for (int r = 0; r < nw; ++r) rows.template operator()<1, 1>(r);
      }
      m += mb;
    }
    out.flush();
  }
}

// Decode-sized products (M <= kDecodeRows) of the parts' shared x: each thread prepares its own
// copy once per call (see DecodeX).
template <int B>
void decode_int8(const QmmArgs* parts, int count) {
  const QmmArgs& x = parts[0];
  const int ng = x.K / x.G;
  const bool bytes = bytes_kernel(B, x.K, x.G);
  const uint64_t call = next_call();
  for_part_rows(parts, count, kDecodeStep, decode_min_rows(x.ldw * 4 * x.M),
                [&](const QmmArgs& a, int n0, int n1, int nend) {
                  start_run<8>(a, n0, n1, nend);
                  DecodeX& d = t_decode_x;
                  const size_t mk = static_cast<size_t>(a.M) * a.K;
                  const size_t mg = static_cast<size_t>(a.M) * ng;
                  const Int8X o{scratch(d.xs, mg), scratch(d.dx, mg),
                                bytes ? nullptr : scratch(d.xq, mk),
                                bytes ? scratch(d.xq8, mk) : nullptr};
                  if (d.call != call || d.x != a.x) {
                    prepare_x_int8<B>(a, bytes, o, scratch(d.row, a.K), scratch(d.q16, a.K));
                    d.call = call;
                    d.x = a.x;
                  }
                  int8_rows_range<B>(a, o, bytes, n0, n1, nend);
                });
}

// Whether an int8 product of M rows takes the blocked kernels.
inline bool int8_blocked(int B, int M, int K, int G) {
  return B == 4 && M >= kI8Blocked && bytes_kernel(B, K, G) &&
         g_blocked.load(std::memory_order_relaxed);
}

// Whether the parts are products of one x (the same rows at the same place).
inline bool one_x(const QmmArgs* parts, int count) {
  for (int p = 1; p < count; ++p) {
    if (parts[p].x != parts[0].x || parts[p].ldx != parts[0].ldx || parts[p].M != parts[0].M) {
      return false;
    }
  }
  return true;
}

template <int B>
void qmm_t_int8(const QmmArgs& a) {
  const int ng = a.K / a.G;
  const int64_t rowbytes = a.ldw * 4;
  const bool bytes = bytes_kernel(B, a.K, a.G);
  if (int8_blocked(B, a.M, a.K, a.G)) return qmm_t_int8_blocked(&a, 1);
  if (a.M <= kDecodeRows) return decode_int8<B>(&a, 1);
  // Larger calls prepare one shared copy that lives for the call.
  const size_t mk = static_cast<size_t>(a.M) * a.K, mg = static_cast<size_t>(a.M) * ng;
  std::vector<float> xsv(mg), dxv(mg), row(a.K);
  std::vector<int16_t> xqv, q16(a.K);
  std::vector<int8_t> xq8v;
  if (bytes) {
    xq8v.resize(mk);
  } else {
    xqv.resize(mk);
  }
  const Int8X shared{xsv.data(), dxv.data(), xqv.data(), xq8v.data()};
  prepare_x_int8<B>(a, bytes, shared, row.data(), q16.data());
  for_row_ranges(a.N, kDecodeStep, decode_min_rows(rowbytes * a.M), [&](int n0, int n1, int nend) {
    start_run<8>(a, n0, n1, nend);
    int8_rows_range<B>(a, shared, bytes, n0, n1, nend);
  });
}

// Off unless the process starts with QETA_INT8_ACTIVATIONS set (non-empty, not "0"); the server
// sets it again at start-up, where its configuration key may have set the variable.
inline bool int8_from_env() {
  const char* v = std::getenv("QETA_INT8_ACTIVATIONS");
  return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}
inline std::atomic<bool> g_int8{int8_from_env()};

// The products of one code width (the entry points dispatch on a.bits).
template <int B>
void qmm_t_width(const QmmArgs& a, bool int8) {
  if (int8) {
    qmm_t_int8<B>(a);
  } else {
    qmm_t_bits<B>(&a, 1);
  }
}

template <int B>
void qmm_t_many_width(const QmmArgs* parts, int count, bool int8) {
  if (int8) {
    const QmmArgs& x = parts[0];
    if (int8_blocked(B, x.M, x.K, x.G) && one_x(parts, count)) {
      qmm_t_int8_blocked(parts, count);
    } else {
      decode_int8<B>(parts, count);
    }
  } else {
    qmm_t_bits<B>(parts, count);
  }
}

extern template void qmm_t_width<1>(const QmmArgs&, bool);
extern template void qmm_t_many_width<1>(const QmmArgs*, int, bool);
extern template void qmm_t_width<2>(const QmmArgs&, bool);
extern template void qmm_t_many_width<2>(const QmmArgs*, int, bool);
extern template void qmm_t_width<3>(const QmmArgs&, bool);
extern template void qmm_t_many_width<3>(const QmmArgs*, int, bool);
extern template void qmm_t_width<4>(const QmmArgs&, bool);
extern template void qmm_t_many_width<4>(const QmmArgs*, int, bool);
extern template void qmm_t_width<5>(const QmmArgs&, bool);
extern template void qmm_t_many_width<5>(const QmmArgs*, int, bool);
extern template void qmm_t_width<6>(const QmmArgs&, bool);
extern template void qmm_t_many_width<6>(const QmmArgs*, int, bool);
extern template void qmm_t_width<8>(const QmmArgs&, bool);
extern template void qmm_t_many_width<8>(const QmmArgs*, int, bool);

}  // namespace tensor::detail::qmm_impl
