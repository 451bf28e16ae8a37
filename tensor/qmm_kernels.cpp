// Entry points of the dense and affine-quantised products (dispatch on the code width) and the
// dense product kernels. The quantised kernels and why they are shaped as they are: see
// detail/qmm_kernels_impl.h.
#include "tensor/detail/qmm_kernels_impl.h"

namespace tensor::detail {

using namespace qmm_impl;

bool int8_activations() { return g_int8.load(std::memory_order_relaxed); }

bool set_blocked_prefill(bool on) { return g_blocked.exchange(on); }

namespace {

// f.template operator()<B>() for the widths the kernels have.
template <typename F>
void by_bits(int bits, F&& f) {
  switch (bits) {
    case 1:
      return f.template operator()<1>();
    case 2:
      return f.template operator()<2>();
    case 3:
      return f.template operator()<3>();
    case 4:
      return f.template operator()<4>();
    case 5:
      return f.template operator()<5>();
    case 6:
      return f.template operator()<6>();
    case 8:
      return f.template operator()<8>();
    default:
      mm_fail("quantized_matmul", "bits must be one of 1, 2, 3, 4, 5, 6 or 8.");
  }
}

}  // namespace

void qmm_t(const QmmArgs& a) {
  if (a.M <= 0 || a.N <= 0) return;
  const bool i8 = int8_activations();
  by_bits(a.bits, [&]<int B>() { qmm_t_width<B>(a, i8); });
}

void qmm_t_many(const QmmArgs* parts, int count) {
  const QmmArgs& x = parts[0];
  // The int8 setting shares x at decode sizes and in its blocked kernels; its other products of
  // many rows run one by one.
  const bool i8 = int8_activations();
  bool shared = count > 1 && count <= kMaxParts && x.M > 0 &&
                (x.M <= kDecodeRows || !i8 || int8_blocked(x.bits, x.M, x.K, x.G));
  for (int p = 0; shared && p < count; ++p) {
    const QmmArgs& a = parts[p];
    shared = a.N > 0 && a.x == x.x && a.ldx == x.ldx && a.M == x.M && a.K == x.K && a.G == x.G &&
             a.bits == x.bits && a.xdt == x.xdt;
  }
  if (!shared) {
    for (int p = 0; p < count; ++p) qmm_t(parts[p]);
    return;
  }
  by_bits(x.bits, [&]<int B>() { qmm_t_many_width<B>(parts, count, i8); });
}

void qmm_t_runs(const QmmArgs* parts, int count) {
  if (count <= 0) return;
  const QmmArgs& x = parts[0];
  bool shared = count > 1;
  for (int p = 0; shared && p < count; ++p) {
    const QmmArgs& a = parts[p];
    shared = a.N > 0 && a.M > 0 && a.M <= kDecodeRows && a.K == x.K && a.G == x.G &&
             a.bits == x.bits && a.xdt == x.xdt;
  }
  if (!shared) {
    for (int p = 0; p < count; ++p) qmm_t(parts[p]);
    return;
  }
  const bool i8 = int8_activations();
  for (int p = 0; p < count; p += kMaxParts) {
    const int n = std::min(kMaxParts, count - p);
    by_bits(x.bits, [&]<int B>() { qmm_t_many_width<B>(parts + p, n, i8); });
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

namespace {

// Products of more than kDecodeRows rows, and products whose weight rows are not contiguous. A
// job takes kSP weight rows and a run of 4-row tiles of a and walks K in blocks of kKB: each
// block of those rows is converted once into a per-thread f32 panel (zeros past K) by
// fill(r0, rows, k0, valid, klen, panel) and stays in cache while every tile of the run goes
// over it, so no call converts the whole matrix. `in_place`, when set, holds f32 rows of ldb
// elements whose K fills whole lanes, read where they are instead. Per output the chain is that of
// the decode kernels: 8 lanes over K from zero, consecutive elements, then hsum8.
template <typename Fill>
void gemm_t_panels(float* c, int64_t ldc, const float* a, int64_t lda, const float* in_place,
                   int64_t ldb, int M, int N, int K, Fill&& fill) {
  constexpr int kSP = 8 * kNR;
  constexpr int kKB = 512;
  // At most 64 rows of a per job: their running sums stay in L2 beside the panel.
  constexpr int kRunTiles = 64 / kMR;
  const int Kp = static_cast<int>(round_up8(K));
  const int mtiles = (M + kMR - 1) / kMR;
  // First row of each tile of a: tiles of 4 rows, the last few of 3 where 4s would leave a
  // tile of one or two (9 rows as 3+3+3, not 4+4+1: a thin tile has too few independent
  // sums to keep the multiply-adds busy).
  const bool threes = 3 * mtiles <= M;
  auto tile_row = [&](int t) {
    return threes ? std::min(kMR * t, M - 3 * (mtiles - t)) : std::min(kMR * t, M);
  };
  for_panel_jobs(N, kSP, mtiles, kRunTiles, [&](int p, int mt0, int mt1) {
    const int r0 = p * kSP, rows = std::min(N, r0 + kSP) - r0;
    const int tiles = (rows + kNR - 1) / kNR;
    const int mb0 = tile_row(mt0), mb1 = tile_row(mt1), mrows = mb1 - mb0;
    const size_t tile_acc = static_cast<size_t>(mrows) * kNR * 8;
    float* acc = scratch(t_tot, tile_acc * tiles);
    std::fill(acc, acc + tile_acc * tiles, 0.0f);
    float* panel = in_place ? nullptr : scratch_aligned(t_panel, static_cast<size_t>(kSP) * kKB);
    for (int k0 = 0; k0 < Kp; k0 += kKB) {
      const int klen = std::min(kKB, Kp - k0);
      const float* bp;
      int64_t ldp;
      if (in_place) {
        bp = in_place + static_cast<int64_t>(r0) * ldb + k0;
        ldp = ldb;
      } else {
        fill(r0, rows, k0, std::min(klen, K - k0), klen, panel);
        bp = panel;
        ldp = kKB;
      }
      for (int mt = mt0; mt < mt1; ++mt) {
        const int m = tile_row(mt), mr = tile_row(mt + 1) - m;
        const float* am = a + static_cast<int64_t>(m) * lda + k0;
        for (int t = 0; t < tiles; ++t) {
          const int nr = std::min(kNR, rows - t * kNR);
          const float* pt = bp + static_cast<int64_t>(t) * kNR * ldp;
          float* tm = acc + t * tile_acc + static_cast<size_t>(m - mb0) * kNR * 8;
          switch (mr) {
            case 4:
              dtile_acc_n<4>(nr, pt, ldp, am, lda, klen, tm);
              break;
            case 3:
              dtile_acc_n<3>(nr, pt, ldp, am, lda, klen, tm);
              break;
            case 2:
              dtile_acc_n<2>(nr, pt, ldp, am, lda, klen, tm);
              break;
            default:
              dtile_acc_n<1>(nr, pt, ldp, am, lda, klen, tm);
          }
        }
      }
    }
    for (int t = 0; t < tiles; ++t) {
      const int nr = std::min(kNR, rows - t * kNR);
      for (int m = mb0; m < mb1; ++m)
        for (int n = 0; n < nr; ++n)
          c[m * ldc + r0 + t * kNR + n] =
              hsum8(_mm256_loadu_ps(acc + t * tile_acc + ((m - mb0) * kNR + n) * 8));
    }
  });
}

constexpr int kPanelK = 512;  // the panels' row length (gemm_t_panels' kKB)

// Weight rows of dtype T, contiguous along K at row stride ldb.
template <typename T>
void gemm_t_blocked(float* c, int64_t ldc, const float* a, int64_t lda, const T* b, int64_t ldb,
                    int M, int N, int K) {
  // f32 rows whose K fills whole lanes are read where they are when many tiles of a go over
  // them; with few, copying each block into the panel first is faster: one sequential stream
  // per row that the prefetcher follows, where the tiles would walk three rows at a time from
  // memory.
  const float* in_place = nullptr;
  if constexpr (std::is_same_v<T, float>) {
    if (K % 8 == 0 && M >= 8 * kMR) in_place = b;
  }
  gemm_t_panels(c, ldc, a, lda, in_place, ldb, M, N, K,
                [&](int r0, int rows, int k0, int valid, int klen, float* panel) {
                  // The rows' next block is asked for while the tiles go over this one: a block
                  // is a short piece of each row, too short for the hardware prefetcher alone.
                  const int ahead = std::min(kPanelK, K - k0 - kPanelK);
                  constexpr int kLine = 64 / static_cast<int>(sizeof(T));
                  for (int r = 0; r < rows; ++r) {
                    const T* src = b + static_cast<int64_t>(r0 + r) * ldb + k0;
                    float* dst = panel + static_cast<size_t>(r) * kPanelK;
                    int k = 0;
                    for (; k + 8 <= valid; k += 8) _mm256_store_ps(dst + k, load8(src + k));
                    if (k < klen) _mm256_store_ps(dst + k, load8(src + k, valid - k));
                    for (int j = 0; j < ahead; j += kLine) prefetch_l2(src + kPanelK + j);
                  }
                });
}

// Weight element (n, k) at b[n*ns + k*ks], any real dtype. Rows of consecutive n (ns == 1,
// b stored [K, N]) are gathered a K row at a time, so each line of b is read once per panel.
void gemm_t_gathered(float* c, int64_t ldc, const float* a, int64_t lda, const char* b, Dtype bdt,
                     int64_t ns, int64_t ks, int M, int N, int K) {
  const int64_t isz = static_cast<int64_t>(size_of(bdt));
  gemm_t_panels(c, ldc, a, lda, nullptr, 0, M, N, K,
                [&](int r0, int rows, int k0, int valid, int klen, float* panel) {
                  const char* base = b + (static_cast<int64_t>(r0) * ns + k0 * ks) * isz;
                  if (ks == 1) {
                    for (int r = 0; r < rows; ++r) {
                      load_f32(base + r * ns * isz, bdt, 1, valid,
                               panel + static_cast<size_t>(r) * kPanelK);
                    }
                  } else {
                    float tmp[8 * kNR];
                    for (int k = 0; k < valid; ++k) {
                      load_f32(base + k * ks * isz, bdt, ns, rows, tmp);
                      for (int r = 0; r < rows; ++r)
                        panel[static_cast<size_t>(r) * kPanelK + k] = tmp[r];
                    }
                  }
                  for (int r = 0; r < rows; ++r)
                    std::fill(panel + static_cast<size_t>(r) * kPanelK + valid,
                              panel + static_cast<size_t>(r) * kPanelK + klen, 0.0f);
                });
}

}  // namespace

void gemm_t_direct(float* c, int64_t ldc, const float* a, int64_t lda, const void* bt, Dtype bdt,
                   int64_t ldb, int M, int N, int K) {
  if (M <= 0 || N <= 0) return;
  auto run = [&]<typename T>() {
    const T* b = static_cast<const T*>(bt);
    if (M > kDecodeRows) return gemm_t_blocked<T>(c, ldc, a, lda, b, ldb, M, N, K);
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

void gemm_t_strided(float* c, int64_t ldc, const float* a, int64_t lda, const void* b, Dtype bdt,
                    int64_t ns, int64_t ks, int M, int N, int K) {
  if (M <= 0 || N <= 0) return;
  if ((ks == 1 || K == 1) && (bdt == float32 || bdt == bfloat16 || bdt == float16)) {
    return gemm_t_direct(c, ldc, a, lda, b, bdt, ns, M, N, K);
  }
  gemm_t_gathered(c, ldc, a, lda, static_cast<const char*>(b), bdt, ns, ks, M, N, K);
}

void qmm_n(float* c, int64_t ldc, const float* a, int64_t lda, const uint32_t* w,
           int64_t wrow_stride, const void* s, const void* b, Dtype sdt, int64_t srow_stride, int M,
           int N, int K, int G, int bits) {
  if (M <= 0 || N <= 0) return;
  if (M > kDecodeRows) {
    return qmm_n_packed(c, ldc, a, lda, w, wrow_stride, s, b, sdt, srow_stride, M, N, K, G, bits);
  }
  by_bits(bits, [&]<int B>() {
    const int64_t rowbytes = static_cast<int64_t>(N) * B / 8;
    const int64_t ssz = static_cast<int64_t>(size_of(sdt));
    gemm_t_panels(
        c, ldc, a, lda, nullptr, 0, M, N, K,
        [&](int r0, int rows, int k0, int valid, int klen, float* panel) {
          // A panel's rows are output columns; r0 and rows are multiples of 8 (a panel is 24
          // wide and N a whole number of groups of a multiple of 8), so each run of 8 columns
          // lies in one group. Eight rows of W at a time are unpacked and turned into eight
          // panel rows of eight consecutive elements (zeros past `valid`).
          for (int k = 0; k < klen; k += 8) {
            for (int j = 0; j < rows; j += 8) {
              const int64_t g = (r0 + j) / G;
              __m256 v[8];
              for (int t = 0; t < 8; ++t) {
                const int64_t kk = k0 + k + t;
                if (k + t >= valid) {
                  v[t] = _mm256_setzero_ps();
                  continue;
                }
                const uint8_t* row = reinterpret_cast<const uint8_t*>(w + kk * wrow_stride);
                float sc = 0.0f, bi = 0.0f;
                load_f32(static_cast<const char*>(s) + (kk * srow_stride + g) * ssz, sdt, 1, 1,
                         &sc);
                if (b != nullptr) {
                  load_f32(static_cast<const char*>(b) + (kk * srow_stride + g) * ssz, sdt, 1, 1,
                           &bi);
                }
                v[t] = _mm256_fmadd_ps(_mm256_set1_ps(sc), unpack8<B>(row, (r0 + j) / 8, rowbytes),
                                       _mm256_set1_ps(bi));
              }
              transpose8(v);
              for (int t = 0; t < 8; ++t) {
                _mm256_store_ps(panel + static_cast<size_t>(j + t) * kPanelK + k, v[t]);
              }
            }
          }
        });
  });
}

void gemm_t_f32(float* c, int64_t ldc, const float* a, int64_t lda, const float* bt, int64_t ldb,
                int M, int N, int Kp) {
  if (M <= 0 || N <= 0) return;
  if (M > kDecodeRows) return gemm_t_blocked<float>(c, ldc, a, lda, bt, ldb, M, N, Kp);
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
}

}  // namespace tensor::detail

namespace tensor {
bool set_qmm_int8_activations(bool on) { return detail::qmm_impl::g_int8.exchange(on); }
}  // namespace tensor