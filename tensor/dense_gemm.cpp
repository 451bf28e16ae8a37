// The packed dense product of many rows. Every output keeps the chain of the row kernels (lane l
// of 8 sums the products of elements k = 8i + l, i ascending, by fused multiply-adds from zero,
// then hsum8's tree), but the chains of a 6x16 block of outputs run side by side as an outer
// product: one broadcast element of a against 16 consecutive columns of b. Each lane's chains
// are a separate pass over a K block, so a block packs its a and b values lane by lane
// (element 8i + l at position l * (block/8) + i) and keeps the eight lanes' sums of its outputs
// between K blocks (in the job's buffer, or in one of the whole output where K is long); the
// tree joins them at the end. The bits are those of gemm_t_f32 whatever M, the job an output
// falls in and the thread count.
//
// The affine-quantised products of many rows run on the same kernel, with the decode kernels'
// chain: x and the codes in those kernels' order, and each lane's sums restarted at every group
// of the weights and added into running sums times the group's scale (qmm_t_packed).
#include <atomic>

#include "tensor/detail/qmm_kernels_impl.h"

namespace tensor::detail {

namespace {

using qmm_impl::bias_rows8;
using qmm_impl::f32_perm;
using qmm_impl::kMaxParts;
using qmm_impl::load8;
using qmm_impl::Perm;
using qmm_impl::prepare_x;
using qmm_impl::scratch;
using qmm_impl::scratch_aligned;
using qmm_impl::transpose8;
using qmm_impl::unpack_block;

constexpr int kMR = 6;                // rows of a register block
constexpr int kNR = 16;               // columns of a register block (two vectors)
constexpr int kKC = 256;              // K block (a multiple of 8)
constexpr int kMTiles = 32;           // register blocks of rows per job
constexpr int kNTiles = 2;            // register blocks of columns per job
constexpr int kLaneTile = kMR * kNR;  // one lane's sums of one register block

thread_local std::vector<float> t_apack, t_bpack, t_lanes;

// A strided view of one operand: element (r, k) at p[r*rs + k*ks] elements of dtype dt.
struct View {
  const char* p;
  Dtype dt;
  int64_t rs, ks;
  int rows, K;
  bool fast() const { return dt == float32 || dt == bfloat16 || dt == float16; }
};

float load_one(const View& v, int64_t r, int64_t k) {
  return load_one_f32(v.p + (r * v.rs + k * v.ks) * static_cast<int64_t>(size_of(v.dt)), v.dt);
}

// 8 consecutive elements of a fast view from element offset `off`, n of them real (zeros after).
template <typename T>
inline __m256 load_run(const View& v, int64_t off, int n) {
  const T* p = reinterpret_cast<const T*>(v.p) + off;
  return n >= 8 ? load8(p) : n > 0 ? load8(p, n) : _mm256_setzero_ps();
}

// Packs `tiles` blocks of W rows from r0 (W = 6 or 16; rows past the view zero) of K block
// [k0, k0+8*ki) (zeros from `valid`) lane by lane: element k0 + 8i + l of row t*W + r at
// dst[t*W*8*ki + (l*ki + i)*W + r].
template <int W, typename T>
void pack_fast(const View& v, int r0, int tiles, int k0, int valid, int ki, float* dst) {
  const size_t tile = static_cast<size_t>(W) * 8 * ki;
  if (v.ks == 1) {
    // Rows run along K: eight rows' chunks at a time, turned lane-major by a transpose.
    const __m256i mask6 = _mm256_setr_epi32(-1, -1, -1, -1, -1, -1, 0, 0);
    for (int t = 0; t < tiles; ++t) {
      const int rt = r0 + t * W, rn = std::min(W, v.rows - rt);
      for (int h = 0; h < W; h += 8) {
        for (int i = 0; i < ki; ++i) {
          __m256 c[8];
          const int n = valid - 8 * i;
          for (int r = 0; r < 8; ++r) {
            c[r] = h + r < rn ? load_run<T>(v, (rt + h + r) * v.rs + k0 + 8 * i, n)
                              : _mm256_setzero_ps();
          }
          transpose8(c);
          for (int l = 0; l < 8; ++l) {
            float* d = dst + t * tile + (static_cast<size_t>(l) * ki + i) * W + h;
            if constexpr (W % 8 == 0) {
              _mm256_store_ps(d, c[l]);
            } else {
              _mm256_maskstore_ps(d, mask6, c[l]);
            }
          }
        }
      }
    }
    return;
  }
  // Rows are consecutive elements (rs == 1): each K position is one contiguous run across the
  // tiles, read front to back.
  for (int i = 0; i < ki; ++i)
    for (int l = 0; l < 8; ++l) {
      const int kk = 8 * i + l;
      const T* src = reinterpret_cast<const T*>(v.p) + static_cast<int64_t>(k0 + kk) * v.ks;
      for (int t = 0; t < tiles; ++t) {
        float* d = dst + t * tile + (static_cast<size_t>(l) * ki + i) * W;
        const int rt = r0 + t * W;
        if constexpr (W % 8 == 0) {
          for (int h = 0; h < W; h += 8) {
            const int n = kk < valid ? std::min(8, v.rows - rt - h) : 0;
            _mm256_store_ps(d + h, n >= 8  ? load8(src + rt + h)
                                   : n > 0 ? load8(src + rt + h, n)
                                           : _mm256_setzero_ps());
          }
        } else {
          // Up to 8 read (the two past the block are rows of the view), W kept.
          const int n = kk < valid ? std::min(8, v.rows - rt) : 0;
          alignas(32) float tmp[8];
          _mm256_store_ps(tmp, n >= 8  ? load8(src + rt)
                               : n > 0 ? load8(src + rt, n)
                                       : _mm256_setzero_ps());
          if (n < W) std::fill(tmp + std::max(n, 0), tmp + W, 0.0f);
          std::copy(tmp, tmp + W, d);
        }
      }
    }
}

template <int W>
void pack(const View& v, int r0, int tiles, int k0, int valid, int ki, float* dst) {
  const bool runs = v.ks == 1 || v.rs == 1;
  if (runs && v.dt == float32) return pack_fast<W, float>(v, r0, tiles, k0, valid, ki, dst);
  if (runs && v.dt == bfloat16) return pack_fast<W, bfloat16_t>(v, r0, tiles, k0, valid, ki, dst);
  if (runs && v.dt == float16) return pack_fast<W, float16_t>(v, r0, tiles, k0, valid, ki, dst);
  const size_t tile = static_cast<size_t>(W) * 8 * ki;
  for (int t = 0; t < tiles; ++t)
    for (int i = 0; i < ki; ++i)
      for (int l = 0; l < 8; ++l) {
        const int kk = 8 * i + l, rt = r0 + t * W;
        float* d = dst + t * tile + (static_cast<size_t>(l) * ki + i) * W;
        for (int r = 0; r < W; ++r)
          d[r] = kk < valid && rt + r < v.rows ? load_one(v, rt + r, k0 + kk) : 0.0f;
      }
}

// One lane's pass of a 6x16 register block over a K block: sums[r*16 + n] += a_r[i] * b_n[i]
// for i < ki (from zero when `first`).
template <bool kFirst>
inline void lane_pass(const float* ap, const float* bp, int ki, float* sums) {
  __m256 c[kMR][2];
  for (int r = 0; r < kMR; ++r)
    for (int h = 0; h < 2; ++h)
      c[r][h] = kFirst ? _mm256_setzero_ps() : _mm256_load_ps(sums + r * kNR + 8 * h);
  for (int i = 0; i < ki; ++i) {
    const __m256 b0 = _mm256_load_ps(bp + i * kNR);
    const __m256 b1 = _mm256_load_ps(bp + i * kNR + 8);
    for (int r = 0; r < kMR; ++r) {
      const __m256 a = _mm256_broadcast_ss(ap + i * kMR + r);
      c[r][0] = _mm256_fmadd_ps(a, b0, c[r][0]);
      c[r][1] = _mm256_fmadd_ps(a, b1, c[r][1]);
    }
  }
  for (int r = 0; r < kMR; ++r)
    for (int h = 0; h < 2; ++h) _mm256_store_ps(sums + r * kNR + 8 * h, c[r][h]);
}

// A buffer of one call from the array allocator (so the memory counters and limit see it).
class CallFloats {
 public:
  explicit CallFloats(size_t n) : b_(allocator::malloc(std::max<size_t>(n * sizeof(float), 64))) {}
  ~CallFloats() { allocator::free(b_); }
  CallFloats(const CallFloats&) = delete;
  CallFloats& operator=(const CallFloats&) = delete;
  float* get() const { return static_cast<float*>(b_.ptr); }

 private:
  allocator::Buffer b_;
};

// The packed a of a superblock (every row, at most this many floats) is shared by the jobs, and
// the lanes' sums of the whole output carry over between superblocks while they fit in this.
constexpr size_t kSharedA = size_t(4) << 20;
constexpr size_t kSharedLanes = size_t(64) << 20;

// The dense lanes' pass and output: sums of products only, stored as they come.
struct DensePass {
  void operator()(bool first, int /*tn*/, const float* al, const float* bl, int ki,
                  float* sums) const {
    if (first) {
      lane_pass<true>(al, bl, ki, sums);
    } else {
      lane_pass<false>(al, bl, ki, sums);
    }
  }
};

struct DenseOut {
  float* c;
  int64_t ldc;
  DenseOut begin(int /*n0*/, int /*tiles*/) const { return *this; }
  // Output row m, columns [n, n + min(cn, 8)) from the lanes' tree u.
  void operator()(int m, int n, __m256 u, int cn) const {
    float* dst = c + static_cast<int64_t>(m) * ldc + n;
    if (cn >= 8) {
      _mm256_storeu_ps(dst, u);
    } else {
      alignas(32) float tmp[8];
      _mm256_store_ps(tmp, u);
      std::copy(tmp, tmp + cn, dst);
    }
  }
};

// The product over a packed b given by pack_b(n0, tiles, k0, valid, ki, dst), which packs
// `tiles` blocks of 16 columns from n0 of a K block as pack<kNR> does (zeros past N and from
// `valid`). K is taken in superblocks: each superblock's a is packed once for the call (its
// blocks spread over the pool), then the jobs (a run of rows times a panel of columns) go over
// it packing their b a K block at a time; the lanes' sums stay in the job's buffer when one
// superblock covers K, else in a buffer of the whole output. A product too large for either
// packs a in each job instead. pass(first, tn, al, bl, ki, sums) runs one lane of a register
// block of column tile tn over a K block after pack_b (DensePass; `first` for the first block);
// out.begin(n0, tiles) opens a job's outputs, and what it returns takes them as
// (m, n, u, cn) (DenseOut).
template <typename PackB, typename Pass, typename Out>
void gemm_packed_with(const View& av, int N, int K, PackB&& pack_b, Pass&& pass, Out&& out) {
  const int M = av.rows;
  if (M <= 0 || N <= 0) return;
  constexpr int kMC = kMTiles * kMR, kNC = kNTiles * kNR;
  if (K <= 0) {
    // No K block runs, yet the output may be recycled memory: every output is the empty sum,
    // taken by the output as any other sum is (an affine output adds its bias to it).
    for (int n0 = 0; n0 < N; n0 += kNC) {
      const int nt = (std::min(kNC, N - n0) + kNR - 1) / kNR;
      auto job_out = out.begin(n0, nt);
      for (int m = 0; m < M; ++m)
        for (int n = n0; n < std::min(N, n0 + kNC); n += 8)
          job_out(m, n, _mm256_setzero_ps(), std::min(kNR, N - n));
    }
    return;
  }
  const int Kp = static_cast<int>(round_up8(K));
  const int runs = (M + kMC - 1) / kMC, panels = (N + kNC - 1) / kNC;
  const int jobs = runs * panels;
  const int mtiles = (M + kMR - 1) / kMR, ntiles = (N + kNR - 1) / kNR;
  const int kblocks = (Kp + kKC - 1) / kKC;
  const size_t ablock = static_cast<size_t>(kMR) * kKC;  // one tile's packed K block
  // K blocks per superblock (all of them where a is packed per job).
  const size_t per_block = ablock * mtiles;
  bool shared_a = per_block <= kSharedA;
  int super =
      shared_a ? static_cast<int>(std::min<size_t>(kSharedA / per_block, kblocks)) : kblocks;
  const size_t whole_lanes = static_cast<size_t>(mtiles) * ntiles * 8 * kLaneTile;
  if (super < kblocks && whole_lanes * sizeof(float) > kSharedLanes) {
    shared_a = false;
    super = kblocks;
  }
  const bool shared_lanes = super < kblocks;
  // A superblock's packed a: block kb's tiles of kMR * klen floats each, after the blocks before
  // it (all of kKC).
  const size_t super_k = std::min<size_t>(static_cast<size_t>(super) * kKC, Kp);
  CallFloats apre(shared_a ? super_k * kMR * mtiles : 0);
  CallFloats lanes_all(shared_lanes ? whole_lanes : 0);
  const int T = std::min(thread_count(), jobs);
  auto run_pool = [&](int n, auto&& f) {
    std::atomic<int> next{0};
    auto body = [&](size_t, size_t) {
      for (int j; (j = next.fetch_add(1, std::memory_order_relaxed)) < n;) f(j);
    };
    if (std::min(T, n) <= 1) return body(0, 1);
    parallel_for(static_cast<size_t>(std::min(T, n)), 1, body);
  };
  for (int sb = 0; sb < kblocks; sb += super) {
    const int sbn = std::min(super, kblocks - sb);
    const bool last = sb + sbn == kblocks;
    if (shared_a) {
      run_pool(sbn * mtiles, [&](int j) {
        const int kb = sb + j / mtiles, t = j % mtiles;
        const int k0 = kb * kKC, klen = std::min(kKC, Kp - k0);
        pack<kMR>(av, t * kMR, 1, k0, std::min(klen, K - k0), klen / 8,
                  apre.get() + (static_cast<size_t>(kb - sb) * kKC * mtiles + t * klen) * kMR);
      });
    }
    run_pool(jobs, [&](int j) {
      const int run = j % runs, m0 = run * kMC, n0 = (j / runs) * kNC;
      const int mt = (std::min(kMC, M - m0) + kMR - 1) / kMR;
      const int nt = (std::min(kNC, N - n0) + kNR - 1) / kNR;
      float* ap =
          shared_a ? nullptr : scratch_aligned(t_apack, static_cast<size_t>(kMTiles) * ablock);
      float* bp = scratch_aligned(t_bpack, static_cast<size_t>(kNTiles) * kNR * kKC);
      float* lanes = shared_lanes
                         ? nullptr
                         : scratch_aligned(t_lanes, static_cast<size_t>(mt) * nt * 8 * kLaneTile);
      auto sums = [&](int tm, int tn) {
        return shared_lanes
                   ? lanes_all.get() +
                         ((static_cast<size_t>(run) * kMTiles + tm) * ntiles + n0 / kNR + tn) * 8 *
                             kLaneTile
                   : lanes + (static_cast<size_t>(tm) * nt + tn) * 8 * kLaneTile;
      };
      for (int kb = sb; kb < sb + sbn; ++kb) {
        const int k0 = kb * kKC, klen = std::min(kKC, Kp - k0), ki = klen / 8;
        const int valid = std::min(klen, K - k0);
        const size_t btile = static_cast<size_t>(kNR) * klen;
        const size_t atile = static_cast<size_t>(kMR) * klen;
        const float* at;  // tile tm's block at at + tm * atile
        if (shared_a) {
          at =
              apre.get() + (static_cast<size_t>(kb - sb) * kKC * mtiles) * kMR + (m0 / kMR) * atile;
        } else {
          for (int t = 0; t < mt; ++t)
            pack<kMR>(av, m0 + t * kMR, 1, k0, valid, ki, ap + t * atile);
          at = ap;
        }
        pack_b(n0, nt, k0, valid, ki, bp);
        for (int tn = 0; tn < nt; ++tn)
          for (int tm = 0; tm < mt; ++tm) {
            float* s = sums(tm, tn);
            for (int l = 0; l < 8; ++l) {
              const float* al = at + tm * atile + static_cast<size_t>(l) * ki * kMR;
              const float* bl = bp + tn * btile + static_cast<size_t>(l) * ki * kNR;
              pass(k0 == 0, tn, al, bl, ki, s + l * kLaneTile);
            }
          }
      }
      if (!last) return;
      auto job_out = out.begin(n0, nt);
      // hsum8's tree over the lanes: ((l0 + l4) + (l2 + l6)) + ((l1 + l5) + (l3 + l7)).
      for (int tm = 0; tm < mt; ++tm)
        for (int tn = 0; tn < nt; ++tn) {
          const float* s = sums(tm, tn);
          const int rn = std::min(kMR, M - m0 - tm * kMR);
          const int cn = std::min(kNR, N - n0 - tn * kNR);
          for (int r = 0; r < rn; ++r)
            for (int h = 0; h < kNR && h < cn; h += 8) {
              __m256 L[8];
              for (int l = 0; l < 8; ++l) L[l] = _mm256_load_ps(s + l * kLaneTile + r * kNR + h);
              const __m256 t0 = _mm256_add_ps(_mm256_add_ps(L[0], L[4]), _mm256_add_ps(L[2], L[6]));
              const __m256 t1 = _mm256_add_ps(_mm256_add_ps(L[1], L[5]), _mm256_add_ps(L[3], L[7]));
              job_out(m0 + tm * kMR + r, n0 + tn * kNR + h, _mm256_add_ps(t0, t1), cn - h);
            }
        }
    });
  }
}

}  // namespace

void gemm_packed(float* c, int64_t ldc, const void* a, Dtype adt, int64_t ars, int64_t aks,
                 const void* b, Dtype bdt, int64_t bns, int64_t bks, int M, int N, int K) {
  const View av{static_cast<const char*>(a), adt, ars, aks, M, K};
  const View bv{static_cast<const char*>(b), bdt, bns, bks, N, K};
  gemm_packed_with(
      av, N, K,
      [&](int n0, int tiles, int k0, int valid, int ki, float* dst) {
        pack<kNR>(bv, n0, tiles, k0, valid, ki, dst);
      },
      DensePass{}, DenseOut{c, ldc});
}

void qmm_n_packed(float* c, int64_t ldc, const float* a, int64_t lda, const uint32_t* w,
                  int64_t wrow_stride, const void* s, const void* b, Dtype sdt, int64_t srow_stride,
                  int M, int N, int K, int G, int bits) {
  const View av{reinterpret_cast<const char*>(a), float32, lda, 1, M, K};
  const int64_t ssz = static_cast<int64_t>(size_of(sdt));
  // One scale or bias as f32, read inline for the dtypes checkpoints store them in.
  auto scalar = [&](const void* base, int64_t i) {
    const char* p = static_cast<const char*>(base) + i * ssz;
    if (sdt == float32) return *reinterpret_cast<const float*>(p);
    if (sdt == bfloat16) return bf16_bits_to_f32(*reinterpret_cast<const uint16_t*>(p));
    float f;
    load_f32(p, sdt, 1, 1, &f);
    return f;
  };
  auto run = [&]<int B>() {
    const int64_t rowbytes = static_cast<int64_t>(N) * B / 8;
    gemm_packed_with(
        av, N, K,
        [&](int n0, int tiles, int k0, int valid, int ki, float* dst) {
          // Row k of W holds each block's 16 columns within one group (N is a whole number of
          // groups of a multiple of 32): unpacked, scaled and offset as the dequantisation does.
          const size_t tile = static_cast<size_t>(kNR) * 8 * ki;
          for (int i = 0; i < ki; ++i)
            for (int l = 0; l < 8; ++l) {
              const int kk = 8 * i + l;
              const int64_t k = k0 + kk;
              const uint8_t* row = reinterpret_cast<const uint8_t*>(w + k * wrow_stride);
              for (int t = 0; t < tiles; ++t) {
                const int nt0 = n0 + t * kNR;
                float* d = dst + t * tile + (static_cast<size_t>(l) * ki + i) * kNR;
                if (kk >= valid || nt0 >= N) {
                  _mm256_store_ps(d, _mm256_setzero_ps());
                  _mm256_store_ps(d + 8, _mm256_setzero_ps());
                  continue;
                }
                const int64_t g = nt0 / G;
                const float sc = scalar(s, k * srow_stride + g);
                const float bi = b != nullptr ? scalar(b, k * srow_stride + g) : 0.0f;
                const __m256 sv = _mm256_set1_ps(sc), bv = _mm256_set1_ps(bi);
                _mm256_store_ps(
                    d, _mm256_fmadd_ps(sv, qmm_impl::unpack8<B>(row, nt0 / 8, rowbytes), bv));
                _mm256_store_ps(
                    d + 8,
                    _mm256_fmadd_ps(sv, qmm_impl::unpack8<B>(row, nt0 / 8 + 1, rowbytes), bv));
              }
            }
        },
        DensePass{}, DenseOut{c, ldc});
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
      mm_fail("quantized_matmul", "bits must be one of 1, 2, 3, 4, 5, 6 or 8.");
  }
}

namespace {

// The affine products' lanes: a lane's chain restarts at every group of the weights and is added
// into the running sums times the group's scale, as the decode kernels do (per group: codes times
// x chunk by chunk, the first a multiply, then sums += scale * that). `sv` holds the block's
// scales of the register block's 16 columns, group by group. The running sums start at zero in
// the first block (fma onto +0, as the decode kernels' totals); a group's first multiply differs
// from fma(w, x, +0) only in the sign of a zero, which scale * acc + sums never passes on.
template <bool kFirst, int CPG>
inline void lane_pass_groups(const float* ap, const float* bp, int ki, int cpg_rt, const float* sv,
                             float* sums) {
  const int cpg = CPG ? CPG : cpg_rt;
  for (int i0 = 0, gi = 0; i0 < ki; i0 += cpg, ++gi) {
    __m256 c[kMR][2];
    {
      const __m256 b0 = _mm256_load_ps(bp + i0 * kNR);
      const __m256 b1 = _mm256_load_ps(bp + i0 * kNR + 8);
      for (int r = 0; r < kMR; ++r) {
        const __m256 a = _mm256_broadcast_ss(ap + i0 * kMR + r);
        c[r][0] = _mm256_mul_ps(a, b0);
        c[r][1] = _mm256_mul_ps(a, b1);
      }
    }
#pragma GCC unroll 16
    for (int i = i0 + 1; i < i0 + cpg; ++i) {
      const __m256 b0 = _mm256_load_ps(bp + i * kNR);
      const __m256 b1 = _mm256_load_ps(bp + i * kNR + 8);
      for (int r = 0; r < kMR; ++r) {
        const __m256 a = _mm256_broadcast_ss(ap + i * kMR + r);
        c[r][0] = _mm256_fmadd_ps(a, b0, c[r][0]);
        c[r][1] = _mm256_fmadd_ps(a, b1, c[r][1]);
      }
    }
    const __m256 s[2] = {_mm256_loadu_ps(sv + gi * kNR), _mm256_loadu_ps(sv + gi * kNR + 8)};
    const bool zero = kFirst && gi == 0;
    for (int r = 0; r < kMR; ++r)
      for (int h = 0; h < 2; ++h) {
        float* t = sums + r * kNR + 8 * h;
        _mm256_store_ps(
            t, _mm256_fmadd_ps(s[h], c[r][h], zero ? _mm256_setzero_ps() : _mm256_load_ps(t)));
      }
    // The running sums live in memory: kept in registers they would spill the block's sums.
    asm volatile("" ::: "memory");
  }
}

template <int CPG>
inline void lane_pass_groups_any(bool first, const float* ap, const float* bp, int ki, int cpg,
                                 const float* sv, float* sums) {
  if (first) {
    lane_pass_groups<true, CPG>(ap, bp, ki, cpg, sv, sums);
  } else {
    lane_pass_groups<false, CPG>(ap, bp, ki, cpg, sv, sums);
  }
}

thread_local std::vector<float> t_qscales, t_qbias, t_qrow;

// The exact products of the parts (one x, as qmm_t_many's) on the packed kernel. x is put in the
// decode kernels' order (prepare_x: the codes' permutation, the folds of 4-, 2- and 1-bit x, the
// group sums) once for the call; the weights' codes are unpacked a K block of a panel at a time
// into the packed layout, the K positions in that same order. The parts' columns follow each
// other, each part's rounded up to whole panels, so that a job's columns are one part's.
template <int B>
void qmm_t_packed_bits(const QmmArgs* parts, int count) {
  constexpr Perm P = f32_perm<B>();
  constexpr int kNC = kNTiles * kNR;
  const QmmArgs& x = parts[0];
  const int M = x.M, K = x.K, G = x.G, ng = K / G;
  const CallFloats xpb(static_cast<size_t>(M) * K), xsb(static_cast<size_t>(M) * ng);
  float* xp = xpb.get();
  float* xs = xsb.get();
  parallel_for(static_cast<size_t>(M), 4, [&](size_t m0, size_t m1) {
    for (size_t m = m0; m < m1; ++m) {
      QmmArgs row = x;
      row.x = static_cast<const char*>(x.x) + m * x.ldx * x.xdt.size;
      row.M = 1;
      prepare_x<B>(row, xs + m * ng, xp + m * K, scratch(t_qrow, K));
    }
  });
  int off[kMaxParts + 1];  // each part's first column
  off[0] = 0;
  for (int p = 0; p < count; ++p) off[p + 1] = off[p] + (parts[p].N + kNC - 1) / kNC * kNC;
  auto part_of = [&](int n) {
    int p = 0;
    while (n >= off[p + 1]) ++p;
    return p;
  };
  auto pack_b = [&](int n0, int tiles, int k0, int /*valid*/, int ki, float* dst) {
    const QmmArgs& a = parts[part_of(n0)];
    const int c0 = n0 - off[part_of(n0)];
    const int64_t rowbytes = a.ldw * 4;
    const uint8_t* wbase = reinterpret_cast<const uint8_t*>(a.w);
    const int klen = ki * 8, gpb = klen / G, g0 = k0 / G;
    const size_t tile = static_cast<size_t>(kNR) * klen;
    float* sv = scratch(t_qscales, static_cast<size_t>(tiles) * gpb * kNR);
    for (int t = 0; t < tiles; ++t) {
      for (int h = 0; h < kNR; h += 8) {
        const int r0 = c0 + t * kNR + h;
        for (int blk = k0 / P.S; blk < (k0 + klen) / P.S; ++blk) {
          __m256 q[8][P.S / 8];
          for (int j = 0; j < 8; ++j) {
            if (r0 + j < a.N) {
              unpack_block<B>(wbase + (r0 + j) * rowbytes, blk, rowbytes, q[j]);
            } else {
              for (__m256& v : q[j]) v = _mm256_setzero_ps();
            }
          }
          for (int cc = 0; cc < P.S / 8; ++cc) {
            __m256 v[8];
            for (int j = 0; j < 8; ++j) v[j] = q[j][cc];
            transpose8(v);
            const int i = (blk * P.S - k0) / 8 + cc;
            for (int l = 0; l < 8; ++l) {
              _mm256_store_ps(dst + t * tile + (static_cast<size_t>(l) * ki + i) * kNR + h, v[l]);
            }
          }
        }
      }
      for (int r = 0; r < kNR; ++r) {
        const int row = c0 + t * kNR + r;
        float f[8];
        for (int gi = 0; gi < gpb; gi += 8) {
          const int n = std::min(8, gpb - gi);
          if (row < a.N) {
            load_f32(static_cast<const char*>(a.scales) + (row * a.lds + g0 + gi) * a.sdt.size,
                     a.sdt, 1, n, f);
          }
          for (int j = 0; j < n; ++j) {
            sv[(static_cast<size_t>(t) * gpb + gi + j) * kNR + r] = row < a.N ? f[j] : 0.0f;
          }
        }
      }
    }
  };
  const int cpg = G / 8;
  auto pass = [&](bool first, int tn, const float* al, const float* bl, int ki, float* sums) {
    const float* sv = t_qscales.data() + static_cast<size_t>(tn) * (ki * 8 / G) * kNR;
    switch (cpg) {
      case 4:
        return lane_pass_groups_any<4>(first, al, bl, ki, cpg, sv, sums);
      case 8:
        return lane_pass_groups_any<8>(first, al, bl, ki, cpg, sv, sums);
      case 16:
        return lane_pass_groups_any<16>(first, al, bl, ki, cpg, sv, sums);
      default:
        return lane_pass_groups_any<0>(first, al, bl, ki, cpg, sv, sums);
    }
  };
  // A job's outputs: the lanes' tree plus sum_g bias_g * xsum_g (bias_rows8, the decode kernels'
  // bits), rounded once into y's dtype. The job's biases are laid out group by group for eight
  // columns at a time when it opens.
  struct Out {
    const QmmArgs* parts;
    const int* off;
    const float* xs;
    int ng, p = 0, c0 = 0;
    float* bt = nullptr;  // the thread's buffer, for the job's columns
    Out begin(int n0, int tiles) const {
      Out job = *this;
      job.p = 0;
      while (n0 >= off[job.p + 1]) ++job.p;
      job.c0 = n0 - off[job.p];
      job.fill_biases(tiles * kNR);
      return job;
    }
    void fill_biases(int cols) {
      const QmmArgs& a = parts[p];
      bt = nullptr;
      if (!a.biases) return;
      bt = scratch_aligned(t_qbias, static_cast<size_t>(cols) * ng);
      float* row = scratch(t_qrow, ng);
      for (int j = 0; j < cols; ++j) {
        const int n = c0 + j;
        if (n < a.N) {
          load_f32(static_cast<const char*>(a.biases) + n * a.lds * a.sdt.size, a.sdt, 1, ng, row);
        }
        for (int g = 0; g < ng; ++g) {
          bt[(static_cast<size_t>(j / 8) * ng + g) * 8 + j % 8] = n < a.N ? row[g] : 0.0f;
        }
      }
    }
    void operator()(int m, int n, __m256 u, int cn) const {
      const QmmArgs& a = parts[p];
      const int col = n - off[p];
      const int real = std::min({cn, 8, a.N - col});
      if (real <= 0) return;
      const __m256 b =
          bt ? bias_rows8(bt + static_cast<size_t>((col - c0) / 8) * ng * 8, xs + m * ng, ng)
             : _mm256_setzero_ps();
      alignas(32) float v[8];
      _mm256_store_ps(v, _mm256_add_ps(u, b));
      store_f32(v, a.ydt, 1, real,
                static_cast<char*>(a.y) + (static_cast<int64_t>(m) * a.ldy + col) * a.ydt.size);
    }
  };
  const View av{reinterpret_cast<const char*>(xp), float32, K, 1, M, K};
  gemm_packed_with(av, off[count], K, pack_b, pass, Out{parts, off, xs, ng});
}

}  // namespace

void qmm_t_packed(const QmmArgs* parts, int count) {
  switch (parts[0].bits) {
    case 1:
      return qmm_t_packed_bits<1>(parts, count);
    case 2:
      return qmm_t_packed_bits<2>(parts, count);
    case 3:
      return qmm_t_packed_bits<3>(parts, count);
    case 4:
      return qmm_t_packed_bits<4>(parts, count);
    case 5:
      return qmm_t_packed_bits<5>(parts, count);
    case 6:
      return qmm_t_packed_bits<6>(parts, count);
    case 8:
      return qmm_t_packed_bits<8>(parts, count);
    default:
      mm_fail("quantized_matmul", "bits must be one of 1, 2, 3, 4, 5, 6 or 8.");
  }
}

}  // namespace tensor::detail
