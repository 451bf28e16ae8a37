// Definitions behind copy_kernels.h, included only by the files that instantiate them.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "tensor/detail/copy_kernels.h"
#include "tensor/detail/dispatch.h"
#include "tensor/detail/f32_rows.h"
#include "tensor/thread_pool.h"

namespace tensor::detail {
namespace copy_kernels {

// Copies one row of n elements, with strides counted in elements, so a source stride of 0 repeats
// one value. The block copy and the vector loops need both strides to be 1; other layouts and type
// pairs fall through to the scalar loop at the end.
template <typename In, typename Out>
void inner(const In* src, int64_t ss, Out* dst, int64_t ds, int64_t n) {
  if constexpr (std::is_same_v<In, Out>) {
    // The types match, so no conversion is needed and the bytes can be moved as they are. memcpy
    // requires that the two ranges do not overlap.
    if (ss == 1 && ds == 1) {
      std::memcpy(dst, src, static_cast<size_t>(n) * sizeof(In));
      return;
    }
  }
  if constexpr (std::is_same_v<In, float> && std::is_same_v<Out, float16_t>) {
    if (ss == 1 && ds == 1) return f32_to_f16_run(src, dst, n);
  }
  if constexpr (std::is_same_v<In, float16_t> && std::is_same_v<Out, float>) {
    if (ss == 1 && ds == 1) {
      int64_t i = 0;
      // The bound i + 8 <= n keeps each load and store inside the row. With n = 19 the vector loop
      // handles elements 0 to 15 and the scalar loop handles 16 to 18.
      for (; i + 8 <= n; i += 8) {
        __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(h));
      }
      for (; i < n; ++i) dst[i] = static_cast<float>(src[i]);
      return;
    }
  }
  if constexpr (std::is_same_v<In, bfloat16_t> && std::is_same_v<Out, float>) {
    if (ss == 1 && ds == 1) {
      int64_t i = 0;
      for (; i + 8 <= n; i += 8) {
        __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        // A bfloat16 is the upper half of a float's bits, so widening is a zero-extend and a
        // 16-bit shift, with no rounding: 0x3F80 becomes 0x3F800000, which is 1.0f.
        __m256i w = _mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16);
        _mm256_storeu_ps(dst + i, _mm256_castsi256_ps(w));
      }
      for (; i < n; ++i) dst[i] = static_cast<float>(src[i]);
      return;
    }
  }
  if constexpr (std::is_same_v<In, float> && std::is_same_v<Out, bfloat16_t>) {
    if (ss == 1 && ds == 1) return f32_to_bf16_run(src, dst, n);
  }
  for (int64_t i = 0; i < n; ++i) dst[i * ds] = convert_value<Out>(src[i * ss]);
}

// A transpose of the two inner dims (source contiguous along the second-to-last dim,
// destination along the last): copying 32x32 tiles keeps both sides in cache lines.
template <typename In, typename Out>
void copy_blocked(const In* src, Out* dst, const CopyLayout& l) {
  constexpr int64_t kTile = 32;
  const int nd = static_cast<int>(l.shape.size());
  const int64_t rows = l.shape[nd - 2], cols = l.shape[nd - 1];
  const int64_t s_row = l.s[nd - 2], s_col = l.s[nd - 1];
  const int64_t d_row = l.d[nd - 2], d_col = l.d[nd - 1];
  int64_t outer = 1;
  for (int i = 0; i < nd - 2; ++i) outer *= l.shape[i];
  // Rounds up so that a partial tile is counted: 70 rows give 3 tiles, the last with 6 rows.
  const int64_t row_tiles = (rows + kTile - 1) / kTile;
  const int64_t col_tiles = (cols + kTile - 1) / kTile;
  const size_t jobs = static_cast<size_t>(outer * row_tiles);
  parallel_for(jobs, 4, [&](size_t begin, size_t end) {
    for (size_t job = begin; job < end; ++job) {
      // A job is one band of up to 32 rows within one outer index. With 3 row tiles, job 7 is
      // outer index 2, band 1. The loop below splits the outer index into per-dimension positions,
      // last dimension fastest.
      int64_t o = static_cast<int64_t>(job) / row_tiles;
      int64_t rt = static_cast<int64_t>(job) % row_tiles;
      int64_t so = 0, dof = 0, rem = o;
      for (int i = nd - 3; i >= 0; --i) {
        int64_t k = rem % l.shape[i];
        rem /= l.shape[i];
        so += k * l.s[i];
        dof += k * l.d[i];
      }
      const int64_t r0 = rt * kTile, r1 = std::min(rows, r0 + kTile);
      for (int64_t ct = 0; ct < col_tiles; ++ct) {
        const int64_t c0 = ct * kTile, c1 = std::min(cols, c0 + kTile);
        for (int64_t r = r0; r < r1; ++r) {
          const In* sp = src + so + r * s_row;
          Out* dp = dst + dof + r * d_row;
          for (int64_t c = c0; c < c1; ++c) dp[c * d_col] = convert_value<Out>(sp[c * s_col]);
        }
      }
    }
  });
}

// Picks how to walk the layout: tiles for a large transpose, one thread for small copies,
// otherwise threads over parts of each row or over whole rows. The layout must have at least one
// dimension.
template <typename In, typename Out>
void copy_typed(const In* src, Out* dst, const CopyLayout& l) {
  const int nd = static_cast<int>(l.shape.size());
  const int64_t n_in = l.shape[nd - 1];
  const int64_t ss = l.s[nd - 1], ds = l.d[nd - 1];
  int64_t outer = 1;
  for (int i = 0; i < nd - 1; ++i) outer *= l.shape[i];
  auto run = [&](size_t begin, size_t end) {
    // Position of the first outer row of this chunk.
    std::vector<int64_t> idx(static_cast<size_t>(nd), 0);
    int64_t so = 0, dof = 0;
    int64_t rem = static_cast<int64_t>(begin);
    // A chunk may start at any row, so its offsets are worked out from the row number. For shape
    // {2, 3, n}, row 4 is index (1, 1).
    for (int i = nd - 2; i >= 0; --i) {
      idx[i] = rem % l.shape[i];
      rem /= l.shape[i];
      so += idx[i] * l.s[i];
      dof += idx[i] * l.d[i];
    }
    for (size_t r = begin; r < end; ++r) {
      inner(src + so, ss, dst + dof, ds, n_in);
      for (int i = nd - 2; i >= 0; --i) {
        if (++idx[i] < l.shape[i]) {
          so += l.s[i];
          dof += l.d[i];
          break;
        }
        // This dimension wrapped: undo the extent - 1 strides added since index 0, then carry into
        // the next outer dimension. From (0, 2) to (1, 0) in {2, 3, n}, the source offset loses 2
        // * s[1] and gains s[0].
        so -= (l.shape[i] - 1) * l.s[i];
        dof -= (l.shape[i] - 1) * l.d[i];
        idx[i] = 0;
      }
    }
  };
  const int64_t total = outer * n_in;
  // Matches a 512x512 transpose with source strides {1, 512} and destination strides {512, 1},
  // where plain row order would make each read jump 512 elements.
  if (nd >= 2 && total >= (1 << 14) && ss != 1 && l.s[nd - 2] == 1 && ds == 1) {
    copy_blocked(src, dst, l);
    return;
  }
  if (total < (1 << 16)) {
    // With 8 threads and shape {3, 100000}, handing out whole rows would occupy at most 3 threads.
    run(0, static_cast<size_t>(outer));
  } else if (outer < 2 * thread_count()) {
    // Few long rows: split each row instead.
    for (int64_t r = 0; r < outer; ++r) {
      int64_t rem = r, so = 0, dof = 0;
      for (int i = nd - 2; i >= 0; --i) {
        int64_t k = rem % l.shape[i];
        rem /= l.shape[i];
        so += k * l.s[i];
        dof += k * l.d[i];
      }
      parallel_for(static_cast<size_t>(n_in), 1 << 14, [&](size_t b, size_t e) {
        const int64_t bb = static_cast<int64_t>(b);
        inner(src + so + bb * ss, ss, dst + dof + bb * ds, ds, static_cast<int64_t>(e - b));
      });
    }
  } else {
    // Aims at about 32768 elements per chunk: rows of 100 give 327, and rows longer than 32768 are
    // raised from 0 to 1. The division is valid because total is at least 65536 here, so n_in is
    // not zero.
    size_t grain = static_cast<size_t>(std::max<int64_t>(1, (1 << 15) / n_in));
    parallel_for(static_cast<size_t>(outer), grain, run);
  }
}

}  // namespace copy_kernels

// Turns the runtime dtype into the type Out, so instantiating this for one In also builds
// copy_typed for each destination type. The cast is unchecked: dst must really hold elements of
// ddt.
template <typename In>
void copy_from(const In* src, void* dst, Dtype ddt, const CopyLayout& l) {
  dispatch(ddt, [&]<typename Out>() { copy_kernels::copy_typed(src, static_cast<Out*>(dst), l); });
}

}  // namespace tensor::detail
