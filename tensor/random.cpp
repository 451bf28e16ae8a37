// Threefry-2x32 (20 rounds) over element counters, eight lanes at a time with AVX2; the
// uniform, normal and Gumbel transforms and the fused Gumbel-max categorical draw.
#include "tensor/random.h"

#include <chrono>
#include <cmath>
#include <mutex>

#include "tensor/detail/op_kernels.h"
#include "tensor/detail/op_primitives.h"
#include "tensor/elementwise.h"
#include "tensor/ops.h"
#include "tensor/thread_pool.h"

namespace tensor {
namespace detail {
namespace {

// Four rotation counts per group of four rounds: even groups use the first half and odd groups the
// second. The vector versions repeat the same counts as template arguments, because an immediate
// shift needs a compile-time value, so both places must change together.
constexpr int kRot[8] = {13, 15, 26, 6, 17, 29, 16, 24};

// r must stay within 1 to 31, since a shift by 32 is undefined; the counts in kRot run from 6 to
// 29.
inline uint32_t rotl(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

// Threefry-2x32-20 of the counter (c0, c1) under key (k0, k1); returns the first word.
std::pair<uint32_t, uint32_t> threefry(uint32_t k0, uint32_t k1, uint32_t c0, uint32_t c1) {
  // The third schedule word is derived from the two key words, so the injections below can cycle
  // through three words.
  const uint32_t ks[3] = {k0, k1, 0x1BD11BDAu ^ k0 ^ k1};
  uint32_t x0 = c0 + ks[0], x1 = c1 + ks[1];
  // Five groups of four rounds make the 20. After group i the schedule is added at a moving offset
  // together with i + 1, which keeps the groups from being identical: i = 0 adds ks[1] and ks[2] +
  // 1, i = 4 adds ks[2] and ks[0] + 5.
  for (int i = 0; i < 5; ++i) {
    for (int r = 0; r < 4; ++r) {
      x0 += x1;
      x1 = rotl(x1, kRot[(i % 2) * 4 + r]);
      x1 ^= x0;
    }
    x0 += ks[(i + 1) % 3];
    x1 += ks[(i + 2) % 3] + static_cast<uint32_t>(i + 1);
  }
  // Both words are returned, but word() keeps only the first, and that is the one the vector
  // versions must reproduce.
  return {x0, x1};
}

// R is a template parameter so that both shift counts are constants.
template <int R>
inline __m256i rotl8(__m256i x) {
  return _mm256_or_si256(_mm256_slli_epi32(x, R), _mm256_srli_epi32(x, 32 - R));
}

// The same for eight counters (c0 + lane, c1).
inline __m256i threefry8(uint32_t k0, uint32_t k1, uint64_t first) {
  const uint32_t k2 = 0x1BD11BDAu ^ k0 ^ k1;
  const __m256i ks[3] = {_mm256_set1_epi32(static_cast<int>(k0)),
                         _mm256_set1_epi32(static_cast<int>(k1)),
                         _mm256_set1_epi32(static_cast<int>(k2))};
  // The 64-bit counter is split lane by lane, so a carry into the high word lands in the right
  // lanes. With first = 0xfffffffc, lanes 0 to 3 have high word 0 and lanes 4 to 7 have low words
  // 0 to 3 with high word 1.
  alignas(32) uint32_t lo[8], hi[8];
  for (int l = 0; l < 8; ++l) {
    lo[l] = static_cast<uint32_t>(first + l);
    hi[l] = static_cast<uint32_t>((first + l) >> 32);
  }
  __m256i x0 = _mm256_add_epi32(_mm256_load_si256(reinterpret_cast<const __m256i*>(lo)), ks[0]);
  __m256i x1 = _mm256_add_epi32(_mm256_load_si256(reinterpret_cast<const __m256i*>(hi)), ks[1]);
#define TF_ROUND(R)              \
  x0 = _mm256_add_epi32(x0, x1); \
  x1 = rotl8<R>(x1);             \
  x1 = _mm256_xor_si256(x1, x0);
  for (int i = 0; i < 5; ++i) {
    if (i % 2 == 0) {
      TF_ROUND(13) TF_ROUND(15) TF_ROUND(26) TF_ROUND(6)
    } else {
      TF_ROUND(17) TF_ROUND(29) TF_ROUND(16) TF_ROUND(24)
    }
    x0 = _mm256_add_epi32(x0, ks[(i + 1) % 3]);
    x1 = _mm256_add_epi32(_mm256_add_epi32(x1, ks[(i + 2) % 3]), _mm256_set1_epi32(i + 1));
  }
#undef TF_ROUND
  // Lane l equals word(k0, k1, first + l). The scalar and vector paths have to agree bit for bit,
  // because normal draws use one and the other kinds use the other.
  return x0;
}

// threefry8 for the K blocks first, first + 8, ..., first + 8(K-1), rounds interleaved so the
// dependency chains of the blocks overlap. Same words as K calls of threefry8.
template <int K>
inline void threefry8xk(uint32_t k0, uint32_t k1, uint64_t first, __m256i* out) {
  // The fast path below shares one high word among all lanes, which is only right while the low
  // word does not carry. For K = 4 the last lane is first + 31, so a low word of 0xffffffe1 would
  // wrap to 0 there; such ranges go through threefry8, which carries per lane.
  if (static_cast<uint32_t>(first) > 0xffffffffu - 8u * K) {  // the low word wraps inside
    for (int q = 0; q < K; ++q) out[q] = threefry8(k0, k1, first + 8u * q);
    return;
  }
  const uint32_t k2 = 0x1BD11BDAu ^ k0 ^ k1;
  const __m256i ks[3] = {_mm256_set1_epi32(static_cast<int>(k0)),
                         _mm256_set1_epi32(static_cast<int>(k1)),
                         _mm256_set1_epi32(static_cast<int>(k2))};
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  // Plain 32-bit adds are enough here because the check above has ruled out a wrap.
  const __m256i lo = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(first)), lane);
  const __m256i hi = _mm256_set1_epi32(static_cast<int>(first >> 32));
  __m256i x0[K], x1[K];
#pragma GCC unroll 8
  for (int q = 0; q < K; ++q) {
    x0[q] = _mm256_add_epi32(_mm256_add_epi32(lo, _mm256_set1_epi32(8 * q)), ks[0]);
    x1[q] = _mm256_add_epi32(hi, ks[1]);
  }
#define TF_ROUND(R)                          \
  _Pragma("GCC unroll 8") for (int q = 0; q < K; ++q) { \
    x0[q] = _mm256_add_epi32(x0[q], x1[q]);  \
    x1[q] = rotl8<R>(x1[q]);                 \
    x1[q] = _mm256_xor_si256(x1[q], x0[q]);  \
  }
#pragma GCC unroll 5
  for (int i = 0; i < 5; ++i) {
    if (i % 2 == 0) {
      TF_ROUND(13) TF_ROUND(15) TF_ROUND(26) TF_ROUND(6)
    } else {
      TF_ROUND(17) TF_ROUND(29) TF_ROUND(16) TF_ROUND(24)
    }
    // The injection is the same for the K blocks, so it is computed once per group.
    const __m256i a = ks[(i + 1) % 3];
    const __m256i b = _mm256_add_epi32(ks[(i + 2) % 3], _mm256_set1_epi32(i + 1));
#pragma GCC unroll 8
    for (int q = 0; q < K; ++q) {
      x0[q] = _mm256_add_epi32(x0[q], a);
      x1[q] = _mm256_add_epi32(x1[q], b);
    }
  }
#undef TF_ROUND
  for (int q = 0; q < K; ++q) out[q] = x0[q];
}

// Word i of a key's stream is the first word of threefry(key, (lo(i), hi(i))).
inline uint32_t word(uint32_t k0, uint32_t k1, uint64_t i) {
  return threefry(k0, k1, static_cast<uint32_t>(i), static_cast<uint32_t>(i >> 32)).first;
}

// The shifted word fills the mantissa of a float whose exponent means [1, 2). For w = 0x80000000
// the bits become 0x3fc00000, which is 1.5, and the result is 0.5. The steps are 2^-23, so zero
// can occur and one cannot.
inline __m256 uniform8(__m256i w) {
  // 23 random mantissa bits on [1, 2), minus one: [0, 1).
  __m256i m = _mm256_or_si256(_mm256_srli_epi32(w, 9), _mm256_set1_epi32(0x3f800000));
  return _mm256_sub_ps(_mm256_castsi256_ps(m), _mm256_set1_ps(1.0f));
}
// Open interval (0, 1) for the logs of the Gumbel transform: (m + 0.5) / 2^24 of the top 24
// bits m. For m = 2^24 - 1 the sum rounds to 2^24, which would give u = 1 and an infinite
// Gumbel value (that element always drawn); it is held at the largest float below one.
inline __m256 open_uniform8(__m256i w) {
  // The conversion treats its input as signed; after the shift the value is below 2^24, so it is
  // non-negative and exactly representable.
  __m256 u = _mm256_cvtepi32_ps(_mm256_srli_epi32(w, 8));
  u = _mm256_mul_ps(_mm256_add_ps(u, _mm256_set1_ps(0.5f)), _mm256_set1_ps(1.0f / 16777216.0f));
  return _mm256_min_ps(u, _mm256_set1_ps(0.99999994f));
}
// Above every value gumbel8 gives (16.64 at the largest u).
constexpr float kGumbelMax = 17.0f;
// Computes -log(-log(u)). Both ends of the interval have to be excluded: u = 0 would give minus
// infinity and u = 1 plus infinity.
inline __m256 gumbel8(__m256i w) {
  __m256 u = open_uniform8(w);
  return _mm256_sub_ps(_mm256_setzero_ps(), log8(_mm256_sub_ps(_mm256_setzero_ps(), log8(u))));
}

// Reads two words along the last axis using its stride, so a key may be a strided view. The shape
// and dtype are checked earlier, in resolve.
std::pair<uint32_t, uint32_t> read_key(const array& key) {
  uint32_t k[2];
  load_tile<uint32_t>(key.raw_data(), key.dtype(), key.strides(key.ndim() - 1), 2, k);
  return {k[0], k[1]};
}

}  // namespace

// Fills the output in blocks of eight elements. A block derives its counters from its own number
// and writes only its own elements, so the way parallel_for divides the blocks cannot change the
// result.
void RandomBits::eval_cpu(const std::vector<array>& inputs, array& out) {
  // Plain names, not a structured binding: the kernels below capture them, which clang 14 refuses.
  const auto key = read_key(inputs[0]);
  const uint32_t k0 = key.first, k1 = key.second;
  out.set_data(Data::allocate(out.nbytes()));
  const size_t n = out.size();
  if (n == 0) return;
  // Rounded up, so a partial last block is included: 33 elements make 5 blocks, the last with m =
  // 1.
  const size_t blocks = (n + 7) / 8;
  const RandomKind kind = kind_;
  char* base = static_cast<char*>(out.raw_data());
  const Dtype dt = out.dtype();
  const int64_t item = static_cast<int64_t>(out.itemsize());
  parallel_for(blocks, 512, [&](size_t b0, size_t b1) {
    for (size_t b = b0; b < b1; ++b) {
      const uint64_t first = b * 8;
      const int64_t m = static_cast<int64_t>(std::min<size_t>(8, n - first));
      alignas(32) uint32_t w[8];
      alignas(32) float f[8];
      if (kind == RandomKind::normal) {
        // Box-Muller over word pairs (2p, 2p+1) of a second counter range keyed by the
        // element's pair, so element i still depends on i alone.
        for (int64_t l = 0; l < m; ++l) {
          // Elements 6 and 7 both have p = 3 and read words 6 and 7; the even one takes the cosine
          // and the odd one the sine. Each computes the pair again, which avoids any dependence on
          // a neighbour or on block borders.
          const uint64_t i = first + l, p = i / 2;
          uint32_t a = word(k0, k1, 2 * p), c = word(k0, k1, 2 * p + 1);
          // Adding one moves the range to (0, 1], so the logarithm is finite. The smallest value,
          // 2^-24, bounds the radius at about 5.77.
          float u1 = ((a >> 8) + 1.0f) * (1.0f / 16777216.0f);
          // Here zero is allowed and one is not, so the angle covers [0, 2 pi) without counting
          // the end twice.
          float u2 = (c >> 8) * (1.0f / 16777216.0f);
          float r = std::sqrt(-2.0f * std::log(u1));
          float t = 6.2831853071795864f * u2;
          f[l] = (i % 2 == 0) ? r * std::cos(t) : r * std::sin(t);
        }
      } else {
        __m256i x = threefry8(k0, k1, first);
        if (kind == RandomKind::bits) {
          _mm256_store_si256(reinterpret_cast<__m256i*>(w), x);
        } else if (kind == RandomKind::uniform) {
          _mm256_store_ps(f, uniform8(x));
        } else {
          _mm256_store_ps(f, gumbel8(x));
        }
      }
      char* dst = base + static_cast<int64_t>(first) * item;
      if (kind == RandomKind::bits) {
        // Bits are copied unconverted at four bytes each, which relies on the output being uint32,
        // as both callers of draw with this kind request.
        std::memcpy(dst, w, static_cast<size_t>(m) * 4);
      } else {
        // Only m elements are stored, so a short last block does not write past the end; the float
        // values are converted to the output dtype here.
        store_tile<float>(f, m, dst, dt);
      }
    }
  });
}

// Draws by taking the index of the largest logit + Gumbel noise. Each draw's row is cut into
// chunks of kCols columns, the chunks are scored in parallel into best_v and best_i, and a serial
// pass then picks the winner of each draw.
void Categorical::eval_cpu(const std::vector<array>& inputs, array& out) {
  const array& logits = inputs[0];  // categories along the last axis
  const auto key = read_key(inputs[1]);
  const uint32_t k0 = key.first, k1 = key.second;
  out.set_data(Data::allocate(out.nbytes()));
  if (out.size() == 0) return;
  AxisView v = axis_view(logits, logits.ndim() - 1);
  const int64_t n = v.n;
  const int64_t draws = static_cast<int64_t>(out.size());
  constexpr int64_t kCols = 4096;
  // A row of 152064 categories gives 38 chunks, the last with 512 columns.
  const int64_t chunks = (n + kCols - 1) / kCols;
  // Best (value, index) of every (draw, column chunk); combined in chunk order below.
  std::vector<float> best_v(static_cast<size_t>(draws * chunks));
  // Each task writes only its own slot u in the two vectors, so no lock is needed.
  std::vector<uint32_t> best_i(best_v.size());
  parallel_for(static_cast<size_t>(draws * chunks), 1, [&](size_t u0, size_t u1) {
    alignas(32) float buf[kCols];
    for (size_t u = u0; u < u1; ++u) {
      // Work units are numbered draw by draw, chunk by chunk, so even a single draw over a long
      // row is spread over threads.
      const int64_t d = static_cast<int64_t>(u) / chunks, c = static_cast<int64_t>(u) % chunks;
      // Consecutive draws share a row: with samples_ = 3, draws 6, 7 and 8 all read row 2.
      const int64_t row = d / samples_;
      const int64_t c0 = c * kCols, m = std::min(kCols, n - c0);
      const int64_t off = row_offset(row, v.outer_shape, v.outer_strides) + c0 * v.stride;
      load_tile<float>(elem_ptr(logits, off), logits.dtype(), v.stride, m, buf);
      // The noise counter is the position in a draws x n grid, independent of chunks and threads.
      // For n = 10000, draw 2, chunk 1 it starts at 20000 + 4096 = 24096. Changing this changes
      // the draws for a given key and breaks the match with gumbel of shape {draws, n}.
      const uint64_t base = static_cast<uint64_t>(d) * static_cast<uint64_t>(n) + c0;
      // Scores logit + noise; NaN and -inf logits score -inf and are never drawn. Groups of 32
      // whose largest logit plus the largest possible noise stays below the best score so far
      // cannot hold the maximum and are skipped (their noise is never drawn).
      const __m256 ninf = _mm256_set1_ps(-__builtin_inff());
      const __m256 gmax = _mm256_set1_ps(kGumbelMax);
      // vmax holds a separate maximum per lane; vbest holds the largest of them in all lanes, so a
      // lane can be compared with the best score from any column.
      __m256 vmax = ninf;
      __m256 vbest = ninf;  // running best score in every lane
      // The blend overrides the sum, so a NaN logit cannot spread into the running maximum.
      auto score = [&](__m256 x, __m256 g) {
        __m256 bad =
            _mm256_or_ps(_mm256_cmp_ps(x, x, _CMP_UNORD_Q), _mm256_cmp_ps(x, ninf, _CMP_EQ_OQ));
        return _mm256_blendv_ps(_mm256_add_ps(x, g), ninf, bad);
      };
      int64_t j = 0;
      for (; j + 32 <= m; j += 32) {
        __m256 x[4];
        for (int q = 0; q < 4; ++q) x[q] = _mm256_loadu_ps(buf + j + 8 * q);
        const __m256 xm = _mm256_max_ps(_mm256_max_ps(x[0], x[1]), _mm256_max_ps(x[2], x[3]));
        // All lanes below: skip (a NaN lane compares false and keeps the group).
        if (_mm256_movemask_ps(_mm256_cmp_ps(_mm256_add_ps(xm, gmax), vbest, _CMP_LT_OQ)) ==
            0xff) {
          continue;
        }
        __m256i w[4];
        threefry8xk<4>(k0, k1, base + j, w);
        for (int q = 0; q < 4; ++q) {
          const __m256 sc = score(x[q], gumbel8(w[q]));
          _mm256_storeu_ps(buf + j + 8 * q, sc);
          vmax = _mm256_max_ps(vmax, sc);
        }
        // Broadcast the lane maximum.
        __m256 t = _mm256_max_ps(vmax, _mm256_permute2f128_ps(vmax, vmax, 1));
        // The previous step took the maximum across the two 128-bit halves; this one does it
        // across pairs and the next across neighbours, after which the lanes are all equal.
        t = _mm256_max_ps(t, _mm256_shuffle_ps(t, t, _MM_SHUFFLE(1, 0, 3, 2)));
        vbest = _mm256_max_ps(t, _mm256_shuffle_ps(t, t, _MM_SHUFFLE(2, 3, 0, 1)));
      }
      // Takes the columns left after the groups of 32. As kCols is a multiple of 32, only the last
      // chunk of a row can have any.
      for (; j < m; j += 8) {
        __m256 g = gumbel8(threefry8(k0, k1, base + j));
        __m256 x;
        if (j + 8 <= m) {
          x = _mm256_loadu_ps(buf + j);
        } else {
          alignas(32) float t[8];
          // Lanes beyond the row are padded with -inf, which score turns into -inf, so the noise
          // generated for them has no effect.
          for (int l = 0; l < 8; ++l) t[l] = j + l < m ? buf[j + l] : -__builtin_inff();
          x = _mm256_load_ps(t);
        }
        const __m256 sc = score(x, g);
        _mm256_storeu_ps(buf + j, sc);  // kCols is a multiple of 8: the tail fits
        vmax = _mm256_max_ps(vmax, sc);
      }
      const float bv = hmax8(vmax);
      // False when the chunk offers nothing that can be drawn, such as only NaN and -inf logits.
      // The search below would have no meaningful target then.
      const bool any = bv > -__builtin_inff();
      uint32_t bi = static_cast<uint32_t>(c0);
      if (any) {
        int64_t q = 0;
        while (buf[q] != bv) ++q;
        // The scores were written back into buf, so the first slot equal to the maximum gives the
        // column; c0 turns it into an index in the whole row.
        bi = static_cast<uint32_t>(c0 + q);
      }
      // NaN marks a chunk without a candidate; a real best score is never NaN, so the combining
      // loop can test for it.
      best_v[u] = any ? bv : __builtin_nanf("");
      best_i[u] = bi;
    }
  });
  uint32_t* o = out.data<uint32_t>();
  for (int64_t d = 0; d < draws; ++d) {
    float bv = 0;
    uint32_t bi = 0;
    bool any = false;
    for (int64_t c = 0; c < chunks; ++c) {
      float x = best_v[d * chunks + c];
      if (x != x) continue;
      // The strict comparison keeps the earlier chunk on a tie, matching the first-match search
      // inside a chunk.
      if (!any || x > bv) {
        bv = x;
        bi = best_i[d * chunks + c];
        any = true;
      }
    }
    // If no chunk had a candidate, bi is still 0 and index 0 is returned.
    o[d] = bi;
  }
}

}  // namespace detail

namespace random {
namespace {

// The state behind draws without an explicit key. mu guards k0 and k1, which must be read and
// replaced as a pair. Until seed is called the key comes from the clock, so such runs are not
// reproducible.
struct GlobalKey {
  std::mutex mu;
  uint32_t k0 = 0, k1 = 0;
  GlobalKey() {
    uint64_t s =
        static_cast<uint64_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count());
    k0 = static_cast<uint32_t>(s >> 32);
    k1 = static_cast<uint32_t>(s);
  }
};

// A function-local static is built on first use, and C++ guarantees that concurrent first calls
// construct it once.
GlobalKey& global() {
  static GlobalKey g;
  return g;
}

// Splits the global key: it becomes the first half and the caller gets the second.
array next_key() {
  // The lock spans reading and replacing the key, so two threads cannot receive the same one.
  GlobalKey& g = global();
  std::lock_guard<std::mutex> lock(g.mu);
  // The four words must be computed before k0 and k1 are overwritten, as they all come from the
  // old key. They match the rows of split(key, 2): words 0 and 1 stay here, words 2 and 3 go to
  // the caller.
  uint32_t a0 = detail::word(g.k0, g.k1, 0), a1 = detail::word(g.k0, g.k1, 1);
  uint32_t b0 = detail::word(g.k0, g.k1, 2), b1 = detail::word(g.k0, g.k1, 3);
  g.k0 = a0;
  g.k1 = a1;
  return array({b0, b1});
}

// The global key advances when the operation is created, not in eval_cpu, so the order of creation
// decides which key each one gets.
array resolve(const std::optional<array>& key) {
  if (!key) return next_key();
  const array& k = *key;
  // read_key loads exactly two words without checking, so this test is what guarantees they exist.
  if (k.dtype() != uint32 || k.ndim() != 1 || k.shape(0) != 2) {
    detail::op_fail("random", "A key must be a uint32 array of shape (2,).");
  }
  return k;
}

// Common path of the element-wise generators: checks the request, settles the key and builds the
// array whose values RandomBits computes.
array draw(const Shape& shape, Dtype dtype, detail::RandomKind kind,
           const std::optional<array>& key, const char* op, StreamOrDevice s) {
  if (kind != detail::RandomKind::bits && !detail::is_float(dtype)) {
    detail::op_fail(op, "Can only generate floating point numbers, got " + dtype_name(dtype) + ".");
  }
  detail::shape_size(shape, op);
  return array(shape, dtype, std::make_shared<detail::RandomBits>(to_stream(s), kind),
               {resolve(key)});
}

}  // namespace

// Uses the same high and low halves as key(), so seed(42) leaves the global key at (0, 42).
void seed(uint64_t seed) {
  GlobalKey& g = global();
  std::lock_guard<std::mutex> lock(g.mu);
  g.k0 = static_cast<uint32_t>(seed >> 32);
  g.k1 = static_cast<uint32_t>(seed);
}

array key(uint64_t seed) {
  return array({static_cast<uint32_t>(seed >> 32), static_cast<uint32_t>(seed)});
}

// Key i consists of words 2i and 2i + 1 of the parent's stream, so asking for more keys does not
// alter the earlier ones. Calling bits with the parent key yields these same words, so a parent
// should not be drawn from again after a split.
array split(const array& key, int num, StreamOrDevice s) {
  if (num <= 0) detail::op_fail("split", "The number of keys must be positive.");
  return draw({num, 2}, uint32, detail::RandomKind::bits, key, "split", s);
}

std::pair<array, array> split(const array& key, StreamOrDevice s) {
  // Row 0 and row 1 of a [2, 2] result are cut out and reshaped to the (2,) form that resolve
  // requires.
  array k = random::split(key, 2, s);
  return {reshape(slice(k, {0, 0}, {1, 2}, s), {2}, s),
          reshape(slice(k, {1, 0}, {2, 2}, s), {2}, s)};
}

array bits(const Shape& shape, const std::optional<array>& key, StreamOrDevice s) {
  return draw(shape, uint32, detail::RandomKind::bits, key, "bits", s);
}

array uniform(const array& low, const array& high, const Shape& shape, Dtype dtype,
              const std::optional<array>& key, StreamOrDevice s) {
  // Checked here because draw is always asked for float32 and would not see the caller's dtype.
  if (!detail::is_float(dtype)) {
    detail::op_fail("uniform",
                    "Can only generate floating point numbers, got " + dtype_name(dtype) + ".");
  }
  Shape out = broadcast_shapes(broadcast_shapes(low.shape(), high.shape()), shape);
  // The bounds may be stretched to the shape but may not enlarge it: bounds of shape {3} fit {2,
  // 3}, while {4, 1} with shape {3} would broadcast to {4, 3} and is refused.
  if (out != shape) detail::op_fail("uniform", "Bounds do not broadcast to the shape.");
  array u = draw(shape, float32, detail::RandomKind::uniform, key, "uniform", s);
  array lo = astype(low, float32, s), hi = astype(high, float32, s);
  // Scaling is done in float32 whatever the requested dtype, which applies only to the final cast.
  array r = add(lo, multiply(subtract(hi, lo, s), u, s), s);
  // Rounding may land on `high`; the interval stays half open.
  return astype(where(less(r, hi, s), r, lo, s), dtype, s);
}
array uniform(const Shape& shape, Dtype dtype, const std::optional<array>& key, StreamOrDevice s) {
  if (!detail::is_float(dtype)) {
    detail::op_fail("uniform",
                    "Can only generate floating point numbers, got " + dtype_name(dtype) + ".");
  }
  return astype(draw(shape, float32, detail::RandomKind::uniform, key, "uniform", s), dtype, s);
}
array uniform(const Shape& shape, const std::optional<array>& key, StreamOrDevice s) {
  return uniform(shape, float32, key, s);
}

array normal(const Shape& shape, Dtype dtype, float loc, float scale,
             const std::optional<array>& key, StreamOrDevice s) {
  array z = draw(shape, float32, detail::RandomKind::normal, key, "normal", s);
  // The standard case skips both operations; otherwise scale is applied before the shift by loc.
  if (loc != 0.0f || scale != 1.0f) z = add(multiply(z, array(scale), s), array(loc), s);
  return astype(z, dtype, s);
}
array normal(const Shape& shape, float loc, float scale, const std::optional<array>& key,
             StreamOrDevice s) {
  return normal(shape, float32, loc, scale, key, s);
}
array normal(const Shape& shape, Dtype dtype, const std::optional<array>& key, StreamOrDevice s) {
  return normal(shape, dtype, 0.0f, 1.0f, key, s);
}
array normal(const Shape& shape, const std::optional<array>& key, StreamOrDevice s) {
  return normal(shape, float32, 0.0f, 1.0f, key, s);
}

array gumbel(const Shape& shape, Dtype dtype, const std::optional<array>& key, StreamOrDevice s) {
  return astype(draw(shape, float32, detail::RandomKind::gumbel, key, "gumbel", s), dtype, s);
}

array categorical(const array& logits, int axis, int num_samples, const std::optional<array>& key,
                  StreamOrDevice s) {
  if (logits.dtype() == complex64) detail::op_fail("categorical", "Not supported for complex64.");
  int ax = detail::normalize_axis(axis, logits.ndim(), "categorical");
  // With no categories there is no index to return. Zero rows are accepted: the output is then
  // empty and eval_cpu stops early.
  if (logits.shape(ax) == 0) detail::op_fail("categorical", "Cannot draw from no categories.");
  if (num_samples <= 0) detail::op_fail("categorical", "num_samples must be positive.");
  // Categorical scans the last axis only, so another category axis is swapped there first.
  array x = ax == logits.ndim() - 1 ? logits : swapaxes(logits, ax, -1, s);
  // The category axis is dropped and the sample count takes its place: logits {2, 3} with 4
  // samples give {2, 4}.
  Shape sh(x.shape().begin(), x.shape().end() - 1);
  sh.push_back(num_samples);
  return array(sh, uint32, std::make_shared<detail::Categorical>(to_stream(s), num_samples),
               {x, resolve(key)});
}

array categorical(const array& logits, int axis, const std::optional<array>& key,
                  StreamOrDevice s) {
  int ax = detail::normalize_axis(axis, logits.ndim(), "categorical");
  // Asks for one sample per row, then removes the trailing axis of length 1 that this adds.
  array r = categorical(logits, ax, 1, key, s);
  return squeeze(r, -1, s);
}

}  // namespace random
}  // namespace tensor
