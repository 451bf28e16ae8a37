// Kernels of the fused norms, rotary embedding and attention. Attention splits the keys into
// fixed blocks of kKeyBlock positions and merges the blocks' softmax partials in key order, so
// the decode split over threads and the prefill tiling give a row the same bits.
#include "tensor/fast.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "tensor/detail/autodiff.h"
#include "tensor/detail/exp_core.h"
#include "tensor/detail/f32_rows.h"
#include "tensor/detail/mm_common.h"
#include "tensor/detail/norm_rows.h"
#include "tensor/detail/prefetch.h"
#include "tensor/detail/primitives.h"
#include "tensor/elementwise.h"
#include "tensor/matmul.h"
#include "tensor/ops.h"
#include "tensor/primitive.h"
#include "tensor/reduce.h"
#include "tensor/thread_pool.h"

// The roundings of the composed formulas are part of the results: nothing may be fused.
#pragma GCC optimize("fp-contract=off")

namespace tensor::detail {
namespace {

float norm_round_to(float f, Dtype dt) {
  if (dt == bfloat16) return static_cast<float>(bfloat16_t(f));
  if (dt == float16) return static_cast<float>(float16_t(f));
  return f;
}

// Eight values rounded to dt and back to f32, as norm_round_to rounds each.
__m256 norm_round8(__m256 v, Dtype dt) {
  if (dt == float16) return _mm256_cvtph_ps(_mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT));
  if (dt != bfloat16) return v;
  return _mm256_castsi256_ps(
      _mm256_and_si256(bf16_rounded_high(v), _mm256_set1_epi32(static_cast<int>(0xffff0000u))));
}

// Per element: n = round((x - mean) * inv), then round(n * w), then round(n + b).
void normalize_tail(float* row, int d0, int D, float mean, float inv, const float* w,
                    const float* b, Dtype odt) {
  for (int d = d0; d < D; ++d) {
    float n = norm_round_to((row[d] - mean) * inv, odt);
    if (w) n = norm_round_to(n * w[d], odt);
    if (b) n = norm_round_to(n + b[d], odt);
    row[d] = n;
  }
}

}  // namespace

void normalize_row_scalar(float* row, int D, float mean, float inv, const float* w, const float* b,
                          Dtype odt) {
  normalize_tail(row, 0, D, mean, inv, w, b, odt);
}

void normalize_row_vec(float* row, int D, float mean, float inv, const float* w, const float* b,
                       Dtype odt) {
  const __m256 vm = _mm256_set1_ps(mean), vi = _mm256_set1_ps(inv);
  int d = 0;
  for (; d + 8 <= D; d += 8) {
    __m256 n = norm_round8(_mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(row + d), vm), vi), odt);
    if (w) n = norm_round8(_mm256_mul_ps(n, _mm256_loadu_ps(w + d)), odt);
    if (b) n = norm_round8(_mm256_add_ps(n, _mm256_loadu_ps(b + d)), odt);
    _mm256_storeu_ps(row + d, n);
  }
  normalize_tail(row, d, D, mean, inv, w, b, odt);
}

}  // namespace tensor::detail

namespace tensor::fast {
namespace {

using detail::byte_ptr;
using detail::hsum8;
using detail::load_f32;
using detail::mm_fail;

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

bool is_float(Dtype d) { return d == float32 || d == float16 || d == bfloat16; }

// Fixed-order reductions: 8 lanes over whole chunks, hsum8, then the tail in order.
float sum_f32(const float* x, int n) {
  __m256 v = _mm256_setzero_ps();
  int i = 0;
  for (; i + 8 <= n; i += 8) v = _mm256_add_ps(v, _mm256_loadu_ps(x + i));
  float s = hsum8(v);
  for (; i < n; ++i) s += x[i];
  return s;
}

float sumsq_f32(const float* x, int n, float center) {
  __m256 v = _mm256_setzero_ps();
  __m256 c = _mm256_set1_ps(center);
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 d = _mm256_sub_ps(_mm256_loadu_ps(x + i), c);
    v = _mm256_add_ps(v, _mm256_mul_ps(d, d));
  }
  float s = hsum8(v);
  for (; i < n; ++i) {
    float d = x[i] - center;
    s += d * d;
  }
  return s;
}

// Row offsets (elements) of every last-axis row of `a`.
std::vector<int64_t> row_offsets(const array& a) {
  Shape lead(a.shape().begin(), a.shape().end() - 1);
  return detail::batch_offsets(a, lead, 1);
}

// --- norms ----------------------------------------------------------------------------

// Rows of D elements per chunk of a norm's parallel section: at least 4, and enough for a chunk
// to outweigh waking a thread (a decode step's head norms run on the calling thread). Rows are
// independent, so the split changes no bits.
size_t norm_grain(int D) {
  constexpr size_t kChunkElems = 16384;
  return std::max<size_t>(4, (kChunkElems + static_cast<size_t>(D) - 1) / static_cast<size_t>(D));
}

// Buffer `which` (0 or 1) of at least D floats, the calling thread's own and reused by its next
// norm: every element a norm reads from it is written first.
float* norm_row_buffer(int D, int which) {
  thread_local std::vector<float> rows[2];
  std::vector<float>& v = rows[which];
  if (v.size() < static_cast<size_t>(D)) v.resize(static_cast<size_t>(D));
  return v.data();
}

// One row normalised in place and rounded to the output dtype at each step: over the mean and
// population variance (layer) or the mean square, then times w and plus b where given.
void normalize_row(float* row, int D, bool layer, const float* w, const float* b, float eps,
                   Dtype odt) {
  float mean = 0.0f, ms;
  if (layer) {
    mean = sum_f32(row, D) / static_cast<float>(D);
    ms = sumsq_f32(row, D, mean) / static_cast<float>(D);
  } else {
    ms = sumsq_f32(row, D, 0.0f) / static_cast<float>(D);
  }
  float inv = 1.0f / std::sqrt(ms + eps);
  detail::normalize_row_vec(row, D, mean, inv, w, b, odt);
}

// --- gradients ---------------------------------------------------------------------------
// The fused kernels are differentiated through their composed formulas in f32 (the rounding
// steps of the kernels are left out, so the gradients are those of the exact formula).

array norm_composed(const array& x, const array* w, const array* b, bool layer, float eps) {
  array xf = astype(x, float32);
  if (layer) xf = subtract(xf, mean(xf, -1, true));
  array ms = mean(square(xf), -1, true);
  array n = multiply(xf, rsqrt(add(ms, array(eps))));
  if (w) n = multiply(n, astype(*w, float32));
  if (b) n = add(n, astype(*b, float32));
  return n;
}

array attention_composed(const array& q, const array& k, const array& v, float scale, int mode,
                         const array* mask, bool bool_mask) {
  const int G = q.shape(1) / k.shape(1);
  array kf = astype(k, float32), vf = astype(v, float32);
  if (G > 1) {
    kf = repeat(kf, G, 1);
    vf = repeat(vf, G, 1);
  }
  array s = matmul(multiply(astype(q, float32), array(scale)), swapaxes(kf, -1, -2));
  const int Lq = q.shape(2), Lk = k.shape(2);
  const array neg_inf(-std::numeric_limits<float>::infinity());
  if (mode == 1) {
    array i = reshape(arange(Lq), {Lq, 1});
    array j = reshape(arange(Lk), {1, Lk});
    s = where(less_equal(j, add(i, array(Lk - Lq))), s, neg_inf);
  } else if (mode == 2) {
    s = bool_mask ? where(*mask, s, neg_inf) : add(s, astype(*mask, float32));
  }
  return matmul(softmax(s, -1), vf);
}

class Norm : public UnaryPrimitive {
 public:
  Norm(Stream s, bool layer, bool has_w, bool has_b, float eps)
      : UnaryPrimitive(s), layer_(layer), hw_(has_w), hb_(has_b), eps_(eps) {}
  const char* name() const override { return layer_ ? "LayerNorm" : "RMSNorm"; }
  std::vector<array> vjp(const std::vector<array>& primals, const std::vector<array>& cotangents,
                         const std::vector<int>& argnums, const std::vector<array>&) override {
    const bool layer = layer_, hw = hw_, hb = hb_;
    const float eps = eps_;
    auto f = [=](const std::vector<array>& in) {
      int i = 1;
      const array* w = hw ? &in[i++] : nullptr;
      const array* b = hb ? &in[i++] : nullptr;
      return std::vector<array>{norm_composed(in[0], w, b, layer, eps)};
    };
    return detail::vjp_composed(f, primals, cotangents, argnums);
  }
  void eval_cpu(const std::vector<array>& in, array& out) override {
    out.set_data(Data::allocate(out.nbytes()));
    const array& x = in[0];
    int D = x.shape(-1);
    if (D == 0 || x.size() == 0) return;
    std::vector<int64_t> offs = row_offsets(x);
    // Only the parameters given are read (as f32 rows).
    std::vector<float> w(hw_ ? D : 0), b(hb_ ? D : 0);
    int idx = 1;
    if (hw_) {
      const array& wa = in[idx++];
      load_f32(byte_ptr(wa), wa.dtype(), wa.strides().back(), D, w.data());
    }
    if (hb_) {
      const array& ba = in[idx++];
      load_f32(byte_ptr(ba), ba.dtype(), ba.strides().back(), D, b.data());
    }
    Dtype odt = out.dtype();
    char* dst = static_cast<char*>(out.raw_data());
    parallel_for(offs.size(), norm_grain(D), [&](size_t r0, size_t r1) {
      float* row = norm_row_buffer(D, 0);
      for (size_t r = r0; r < r1; ++r) {
        load_f32(byte_ptr(x) + offs[r] * x.itemsize(), x.dtype(), x.strides().back(), D, row);
        normalize_row(row, D, layer_, hw_ ? w.data() : nullptr, hb_ ? b.data() : nullptr, eps_,
                      odt);
        detail::store_f32(row, odt, 1, D, dst + r * D * odt.size);
      }
    });
  }

 private:
  bool layer_, hw_, hb_;
  float eps_;
};

// a + b and rms_norm(a + b, w): the sum is rounded to its dtype (to nearest even) as the
// elementwise add rounds it, and each row is normalised from what was stored, as the separate
// norm reads it.
class AddRmsNorm : public Primitive {
 public:
  AddRmsNorm(Stream s, bool has_w, float eps) : Primitive(s), hw_(has_w), eps_(eps) {}
  const char* name() const override { return "AddRMSNorm"; }
  std::vector<array> vjp(const std::vector<array>& primals, const std::vector<array>& cotangents,
                         const std::vector<int>& argnums, const std::vector<array>&) override {
    const bool hw = hw_;
    const float eps = eps_;
    auto f = [=](const std::vector<array>& in) {
      array sum = add(in[0], in[1]);
      return std::vector<array>{sum,
                                norm_composed(sum, hw ? &in[2] : nullptr, nullptr, false, eps)};
    };
    return detail::vjp_composed(f, primals, cotangents, argnums);
  }
  void eval_cpu(const std::vector<array>& in, std::vector<array>& outs) override {
    array& sum = outs[0];
    array& y = outs[1];
    sum.set_data(Data::allocate(sum.nbytes()));
    y.set_data(Data::allocate(y.nbytes()));
    const array& a = in[0];
    const array& b = in[1];
    int D = a.shape(-1);
    if (D == 0 || a.size() == 0) return;
    std::vector<int64_t> oa = row_offsets(a), ob = row_offsets(b);
    std::vector<float> w(hw_ ? D : 0);
    if (hw_) load_f32(byte_ptr(in[2]), in[2].dtype(), in[2].strides().back(), D, w.data());
    const Dtype sdt = sum.dtype(), odt = y.dtype();
    char* sdst = static_cast<char*>(sum.raw_data());
    char* ydst = static_cast<char*>(y.raw_data());
    parallel_for(oa.size(), norm_grain(D), [&](size_t r0, size_t r1) {
      float* row = norm_row_buffer(D, 0);
      float* other = norm_row_buffer(D, 1);
      for (size_t r = r0; r < r1; ++r) {
        load_f32(byte_ptr(a) + oa[r] * a.itemsize(), a.dtype(), a.strides().back(), D, row);
        load_f32(byte_ptr(b) + ob[r] * b.itemsize(), b.dtype(), b.strides().back(), D, other);
        for (int d = 0; d < D; ++d) row[d] = row[d] + other[d];
        char* srow = sdst + r * D * sdt.size;
        detail::store_f32(row, sdt, 1, D, srow);
        load_f32(srow, sdt, 1, D, row);
        normalize_row(row, D, false, hw_ ? w.data() : nullptr, nullptr, eps_, odt);
        detail::store_f32(row, odt, 1, D, ydst + r * D * odt.size);
      }
    });
  }

 private:
  bool hw_;
  float eps_;
};

void check_norm_input(const char* op, const array& x, const std::optional<array>& p,
                      const char* what) {
  if (!is_float(x.dtype())) mm_fail(op, "Input must be float32, float16 or bfloat16.");
  if (x.ndim() < 1) mm_fail(op, "Input must have at least one dimension.");
  if (p) {
    if (p->ndim() != 1 || p->shape(0) != x.shape(-1)) {
      mm_fail(op, std::string(what) + " must have one dimension of the input's last size.");
    }
    if (!is_float(p->dtype())) mm_fail(op, std::string(what) + " must be floating point.");
  }
}

// --- rope -----------------------------------------------------------------------------

class Rope : public UnaryPrimitive {
 public:
  Rope(Stream s, int dims, bool trad, float base, float scale, bool has_freqs)
      : UnaryPrimitive(s), dims_(dims), trad_(trad), base_(base), scale_(scale), hf_(has_freqs) {}
  const char* name() const override { return "RoPE"; }
  // A rotation's transpose is the rotation by the opposite angles: the same kernel with the
  // position scale negated.
  std::vector<array> vjp(const std::vector<array>& primals, const std::vector<array>& cotangents,
                         const std::vector<int>& argnums, const std::vector<array>&) override {
    std::vector<array> out;
    for (int arg : argnums) {
      if (arg != 0) {
        out.push_back(zeros_like(primals[arg]));
        continue;
      }
      std::vector<array> in = primals;
      in[0] = cotangents[0];
      out.push_back(array(primals[0].shape(), cotangents[0].dtype(),
                          std::make_shared<Rope>(stream(), dims_, trad_, base_, -scale_, hf_),
                          std::move(in)));
    }
    return out;
  }
  void eval_cpu(const std::vector<array>& in, array& out) override {
    out.set_data(Data::allocate(out.nbytes()));
    const array& x = in[0];
    const array& off = in[1];
    int D = x.shape(-1);
    int L = x.ndim() >= 2 ? x.shape(-2) : 1;
    if (x.size() == 0) return;
    int half = dims_ / 2;
    std::vector<float> inv(half);
    if (hf_) {
      const array& f = in[2];
      std::vector<float> fr(half);
      load_f32(byte_ptr(f), f.dtype(), f.strides().back(), half, fr.data());
      for (int i = 0; i < half; ++i) inv[i] = 1.0f / fr[i];
    } else {
      for (int i = 0; i < half; ++i) {
        float e = -(2.0f * static_cast<float>(i)) / static_cast<float>(dims_);
        inv[i] = std::pow(base_, e);
      }
    }
    std::vector<int64_t> offs = row_offsets(x);
    size_t rows = offs.size();
    size_t batch = x.ndim() >= 3 ? static_cast<size_t>(x.shape(0)) : 1;
    size_t rows_per_batch = rows / batch;
    std::vector<int32_t> ov(off.size());
    {
      std::vector<int64_t> oo = detail::batch_offsets(off, off.shape(), 0);
      for (size_t i = 0; i < oo.size(); ++i) {
        ov[i] = *reinterpret_cast<const int32_t*>(byte_ptr(off) + oo[i] * 4);
      }
    }
    // Every head at a position turns by the same angles: their cosines and sines are taken
    // once per position (the same expressions, so the same bits), then applied to each row.
    const size_t spans = ov.size() == 1 ? 1 : batch;
    const size_t positions = spans * static_cast<size_t>(L);
    std::vector<float> cs(positions * half * 2);
    auto angles = [&](size_t q0, size_t q1) {
      for (size_t q = q0; q < q1; ++q) {
        int t = static_cast<int>(q % L);
        float p = static_cast<float>(ov[q / L] + t) * scale_;
        float* e = cs.data() + q * half * 2;
        for (int i = 0; i < half; ++i) {
          float th = p * inv[i];
          e[2 * i] = std::cos(th);
          e[2 * i + 1] = std::sin(th);
        }
      }
    };
    const size_t work = std::max<size_t>(1, static_cast<size_t>(half));
    parallel_for(positions, std::max<size_t>(1, 512 / work), angles);
    Dtype odt = out.dtype();
    char* dst = static_cast<char*>(out.raw_data());
    // A row is a few hundred flops: small calls (a decode step's heads) stay on the caller.
    parallel_for(rows, std::max<size_t>(16, 16384 / static_cast<size_t>(D)),
                 [&](size_t r0, size_t r1) {
                   std::vector<float> row(D), o(D);
                   for (size_t r = r0; r < r1; ++r) {
                     size_t bi = r / rows_per_batch;
                     int t = static_cast<int>(r % L);
                     const float* e = cs.data() + ((spans == 1 ? 0 : bi) * L + t) * half * 2;
                     load_f32(byte_ptr(x) + offs[r] * x.itemsize(), x.dtype(), x.strides().back(),
                              D, row.data());
                     o = row;
                     for (int i = 0; i < half; ++i) {
                       float c = e[2 * i], s = e[2 * i + 1];
                       int a = trad_ ? 2 * i : i;
                       int b = trad_ ? 2 * i + 1 : i + half;
                       float x1 = row[a], x2 = row[b];
                       o[a] = x1 * c - x2 * s;
                       o[b] = x1 * s + x2 * c;
                     }
                     detail::store_f32(o.data(), odt, 1, D, dst + r * D * odt.size);
                   }
                 });
  }

 private:
  int dims_;
  bool trad_;
  float base_, scale_;
  bool hf_;
};

// --- attention ------------------------------------------------------------------------
//
// Keys are split into fixed blocks of kKeyBlock positions counted from key 0. For a query row
// and a block the kernels form a softmax partial: the block's maximum score m, the sum l of
// exp(s - m) and the exp-weighted sum of the value rows. The partials are merged in key
// order. Each per-row quantity has one fixed sequence of operations: a score is an 8-lane FMA
// dot product over the features, hsum8, then the feature tail; l is an 8-lane sum over the
// block's positions; a value sum is an FMA chain over the keys in order. The tiles below only
// choose which rows and keys are computed together, so a row's bits depend neither on the
// other rows of the call nor on the path (split over keys or over query tiles) nor on threads.

constexpr int kKeyBlock = 256;
constexpr int kQueryTile = 16;
// Calls with at most this many query rows split the keys across threads (decode, verify).
constexpr int kSplitKeysRows = 8;
// Up to this many partials per (batch, kv head) the task that finishes a head's last block
// merges them at once; beyond it a second parallel pass merges per query row.
constexpr size_t kInlineMerges = 256;

// Storage kinds the kernels read directly (unit stride along the features).
enum class Kind { f32, bf16, f16 };

Kind kind_of(Dtype d) {
  if (d == bfloat16) return Kind::bf16;
  if (d == float16) return Kind::f16;
  return Kind::f32;
}

template <Kind K>
constexpr int kElem = K == Kind::f32 ? 4 : 2;

template <Kind K>
inline __m256 load8(const char* p) {
  if constexpr (K == Kind::f32) {
    return _mm256_loadu_ps(reinterpret_cast<const float*>(p));
  } else {
    __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if constexpr (K == Kind::bf16) {
      return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
    } else {
      return _mm256_cvtph_ps(h);
    }
  }
}

template <Kind K>
inline float load1(const char* p) {
  if constexpr (K == Kind::f32) {
    float f;
    std::memcpy(&f, p, 4);
    return f;
  } else {
    uint16_t u;
    std::memcpy(&u, p, 2);
    if constexpr (K == Kind::bf16) {
      return detail::bf16_bits_to_f32(u);
    } else {
      return _cvtsh_ss(u);
    }
  }
}

// exp(x) for the softmax exponents x <= 0, the general exp's core without its overflow and
// subnormal handling (within 2 ulp of expf). Exponents below -87.3 (results under the
// smallest normal float) give exactly 0, so masked keys (score -inf) carry no weight; NaN
// stays NaN.
inline __m256 exp8(__m256 x) {
  const __m256 lo = _mm256_set1_ps(-87.33654f);
  __m256 under = _mm256_cmp_ps(x, lo, _CMP_LT_OQ);
  __m256 xc = _mm256_max_ps(lo, x);
  __m256 n;
  __m256 p = detail::exp_reduced(xc, &n);
  __m256i e =
      _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
  return _mm256_andnot_ps(under, _mm256_mul_ps(p, _mm256_castsi256_ps(e)));
}

// Scores of R query rows against KP consecutive keys (k: the first key row, ks bytes apart),
// into s[r][j + c].
template <Kind K, int R, int KP>
inline void qk_tile(const float* const* q, float* const* s, int j, const char* k, int64_t ks,
                    int D) {
  __m256 acc[R][KP];
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 8
    for (int c = 0; c < KP; ++c) acc[r][c] = _mm256_setzero_ps();
  int d = 0;
  for (; d + 8 <= D; d += 8) {
    __m256 kv[KP];
#pragma GCC unroll 8
    for (int c = 0; c < KP; ++c) kv[c] = load8<K>(k + c * ks + d * kElem<K>);
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      __m256 qv = _mm256_loadu_ps(q[r] + d);
#pragma GCC unroll 8
      for (int c = 0; c < KP; ++c) acc[r][c] = _mm256_fmadd_ps(qv, kv[c], acc[r][c]);
    }
  }
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 8
    for (int c = 0; c < KP; ++c) {
      float v = hsum8(acc[r][c]);
      for (int e = d; e < D; ++e) v = std::fma(q[r][e], load1<K>(k + c * ks + e * kElem<K>), v);
      s[r][j + c] = v;
    }
}

// Value rows a block will read next, fetched into L2 while the scores are computed (a block's
// value rows are more than L1 holds): the value pass walks them in column strips, which the
// hardware prefetchers follow poorly.
struct Prefetch {
  const char* p = nullptr;  // value row 0, or null for none
  int64_t stride = 0;       // bytes between rows
  int64_t bytes = 0;        // bytes of a row
  void rows(int j0, int j1) const {
    if (!p) return;
    for (int j = j0; j < j1; ++j) {
      const char* r = p + j * stride;
      for (int64_t o = 0; o < bytes; o += 64) detail::prefetch_l2(r + o);
    }
  }
};

// Scores of R rows against keys [0, n).
template <Kind K, int R, int KP>
void qk_rows(const float* const* q, float* const* s, int n, const char* k, int64_t ks, int D,
             const Prefetch& pf) {
  int j = 0;
  for (; j + KP <= n; j += KP) {
    pf.rows(j, j + KP);
    qk_tile<K, R, KP>(q, s, j, k + j * ks, ks, D);
  }
  for (; j < n; ++j) {
    pf.rows(j, j + 1);
    qk_tile<K, R, 1>(q, s, j, k + j * ks, ks, D);
  }
}

// Scores of nc rows, row c against keys [0, n[c]) at least; the first pass over the keys also
// prefetches the value rows.
template <Kind K>
void qk_block(const float* const* q, float* const* s, const int* n, int nc, const char* k,
              int64_t ks, int D, Prefetch pf) {
  auto widest = [&](int c, int R) { return *std::max_element(n + c, n + c + R); };
  int c = 0;
  for (; c + 4 <= nc; c += 4) {
    qk_rows<K, 4, 2>(q + c, s + c, widest(c, 4), k, ks, D, pf);
    pf.p = nullptr;
  }
  switch (nc - c) {
    case 3:
      qk_rows<K, 3, 2>(q + c, s + c, widest(c, 3), k, ks, D, pf);
      break;
    case 2:
      qk_rows<K, 2, 4>(q + c, s + c, widest(c, 2), k, ks, D, pf);
      break;
    case 1:
      qk_rows<K, 1, 8>(q + c, s + c, n[c], k, ks, D, pf);
      break;
    default:
      break;
  }
}

// a[r][d .. d + 8C) (+)= sum over keys j in [jb, je) of e[r][j] * v[j][d ..], in key order.
template <Kind K, int R, int C>
inline void pv_cols(const float* const* e, float* const* a, int jb, int je, const char* v,
                    int64_t vs, int d, bool init) {
  __m256 acc[R][C];
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) {
      acc[r][c] = init ? _mm256_setzero_ps() : _mm256_loadu_ps(a[r] + d + 8 * c);
    }
  const char* vp = v + d * kElem<K>;
  for (int j = jb; j < je; ++j) {
    const char* vr = vp + j * vs;
    __m256 vv[C];
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) vv[c] = load8<K>(vr + 8 * c * kElem<K>);
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      __m256 ev = _mm256_broadcast_ss(e[r] + j);
#pragma GCC unroll 8
      for (int c = 0; c < C; ++c) acc[r][c] = _mm256_fmadd_ps(ev, vv[c], acc[r][c]);
    }
  }
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) _mm256_storeu_ps(a[r] + d + 8 * c, acc[r][c]);
}

// Keys per pass of the column strips: the strips of a chunk of value rows reuse it from L1
// while the chunks stream through the block in order.
constexpr int kValueChunk = 16;

template <Kind K, int R, int C>
void pv_span(const float* const* e, float* const* a, int jb, int je, const char* v, int64_t vs,
             int Dv, bool init) {
  for (int c0 = jb; c0 < je || (init && c0 == jb); c0 += kValueChunk) {
    int c1 = std::min(je, c0 + kValueChunk);
    bool first = init && c0 == jb;
    int d = 0;
    for (; d + 8 * C <= Dv; d += 8 * C) pv_cols<K, R, C>(e, a, c0, c1, v, vs, d, first);
    for (; d + 8 <= Dv; d += 8) pv_cols<K, R, 1>(e, a, c0, c1, v, vs, d, first);
  }
  for (int d = Dv - Dv % 8; d < Dv; ++d) {
    for (int r = 0; r < R; ++r) {
      float acc = init ? 0.0f : a[r][d];
      for (int j = jb; j < je; ++j)
        acc = std::fma(e[r][j], load1<K>(v + j * vs + d * kElem<K>), acc);
      a[r][d] = acc;
    }
  }
}

// R rows together over the keys all of them see, then each row alone over the rest of its own.
template <Kind K, int R, int C>
void pv_rows(const float* const* e, float* const* a, const int* n, const char* v, int64_t vs,
             int Dv) {
  int common = *std::min_element(n, n + R);
  pv_span<K, R, C>(e, a, 0, common, v, vs, Dv, true);
  if constexpr (R > 1) {
    for (int r = 0; r < R; ++r) {
      if (n[r] > common) pv_span<K, 1, 8>(e + r, a + r, common, n[r], v, vs, Dv, false);
    }
  }
}

// Weighted value sums of na rows, row c over keys [0, n[c]).
template <Kind K>
void pv_block(const float* const* e, float* const* a, const int* n, int na, const char* v,
              int64_t vs, int Dv) {
  int c = 0;
  for (; c + 4 <= na; c += 4) pv_rows<K, 4, 2>(e + c, a + c, n + c, v, vs, Dv);
  switch (na - c) {
    case 3:
      pv_rows<K, 3, 2>(e + c, a + c, n + c, v, vs, Dv);
      break;
    case 2:
      pv_rows<K, 2, 4>(e + c, a + c, n + c, v, vs, Dv);
      break;
    case 1:
      pv_rows<K, 1, 8>(e + c, a + c, n + c, v, vs, Dv);
      break;
    default:
      break;
  }
}

// Softmax partial of one query row over one key block.
struct Partial {
  float m = kNegInf;
  float l = 0.0f;
};

void merge(Partial& st, float* acc, const Partial& p, const float* pacc, int Dv) {
  if (p.m == kNegInf) return;
  if (st.m == kNegInf) {
    st = p;
    std::copy(pacc, pacc + Dv, acc);
    return;
  }
  float M = std::max(st.m, p.m);
  float a = std::exp(st.m - M), b = std::exp(p.m - M);
  st.l = st.l * a + p.l * b;
  __m256 av = _mm256_set1_ps(a), bv = _mm256_set1_ps(b);
  int d = 0;
  for (; d + 8 <= Dv; d += 8) {
    _mm256_storeu_ps(acc + d, _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(acc + d), av),
                                            _mm256_mul_ps(_mm256_loadu_ps(pacc + d), bv)));
  }
  for (; d < Dv; ++d) acc[d] = acc[d] * a + pacc[d] * b;
  st.m = M;
}

// Key or value rows of one block as the kernels read them.
struct Rows {
  const char* p;   // row j0
  int64_t stride;  // bytes between rows
  Kind kind;
};

class Attention : public UnaryPrimitive {
 public:
  enum Mode { none = 0, causal = 1, masked = 2 };
  Attention(Stream s, float scale, Mode mode, bool bool_mask)
      : UnaryPrimitive(s), scale_(scale), mode_(mode), bool_mask_(bool_mask) {}
  const char* name() const override { return "ScaledDotProductAttention"; }
  std::vector<array> vjp(const std::vector<array>& primals, const std::vector<array>& cotangents,
                         const std::vector<int>& argnums, const std::vector<array>&) override {
    const float scale = scale_;
    const int mode = mode_;
    const bool bool_mask = bool_mask_;
    std::vector<int> qkv;
    for (int a : argnums) {
      if (a < 3) qkv.push_back(a);
    }
    std::optional<array> mask;
    if (mode_ == masked) mask = primals[3];
    auto f = [=](const std::vector<array>& in) {
      return std::vector<array>{
          attention_composed(in[0], in[1], in[2], scale, mode, mask ? &*mask : nullptr, bool_mask)};
    };
    std::vector<array> three(primals.begin(), primals.begin() + 3);
    std::vector<array> g = detail::vjp_composed(f, three, cotangents, qkv);
    std::vector<array> out;
    size_t j = 0;
    for (int a : argnums) out.push_back(a < 3 ? g[j++] : zeros_like(primals[a]));
    return out;
  }

  void eval_cpu(const std::vector<array>& in, array& out) override {
    out.set_data(Data::allocate(out.nbytes()));
    q_ = &in[0];
    k_ = &in[1];
    v_ = &in[2];
    mask_ = mode_ == masked ? &in[3] : nullptr;
    out_ = &out;
    B_ = q_->shape(0);
    Hq_ = q_->shape(1);
    Lq_ = q_->shape(2);
    D_ = q_->shape(3);
    Hkv_ = k_->shape(1);
    Lk_ = k_->shape(2);
    Dv_ = v_->shape(3);
    G_ = Hq_ / Hkv_;
    if (out.size() == 0) return;
    if (Lk_ == 0) {  // nothing to attend to: zeros
      std::vector<float> z(Dv_, 0.0f);
      for (int b = 0; b < B_; ++b)
        for (int h = 0; h < Hq_; ++h)
          for (int i = 0; i < Lq_; ++i) finish(b, h, i, Partial{}, z.data());
      return;
    }
    int nblocks = (Lk_ + kKeyBlock - 1) / kKeyBlock;
    if (Lq_ <= kSplitKeysRows) {
      split_keys(nblocks);
    } else {
      query_tiles(nblocks);
    }
  }

 private:
  // Uninitialised f32 storage (the kernels write before they read).
  struct Buffer {
    explicit Buffer(size_t n = 0) : p(n ? new float[n] : nullptr) {}
    float* data() const { return p.get(); }
    std::unique_ptr<float[]> p;
  };

  // Per-thread buffers of the block kernel for up to `rows` query rows. The f32 copies of a
  // block's keys and values are made only when a layout or the row count asks for them.
  struct Scratch {
    Scratch(int rows, int D, int Dv)
        : q(static_cast<size_t>(rows) * D),
          s(static_cast<size_t>(rows) * kKeyBlock),
          mrow(kKeyBlock),
          kc_size(static_cast<size_t>(kKeyBlock) * D),
          vc_size(static_cast<size_t>(kKeyBlock) * Dv),
          qp(rows),
          sp(rows),
          ap(rows),
          n(rows),
          na(rows) {}
    Buffer q, s, mrow, kc, vc;
    size_t kc_size, vc_size;
    std::vector<const float*> qp;
    std::vector<float*> sp, ap;
    std::vector<int> n, na;
  };

  // Query row (head h, position i) of batch b, pre-scaled, into dst.
  void load_q(int b, int h, int i, float* dst) const {
    const Strides& st = q_->strides();
    int64_t off = b * st[0] + h * st[1] + i * st[2];
    load_f32(byte_ptr(*q_) + off * q_->itemsize(), q_->dtype(), st[3], D_, dst);
    for (int d = 0; d < D_; ++d) dst[d] *= scale_;
  }
  // Rows [j0, j0 + n) of keys or values for (b, h): read in place when the features are
  // contiguous (the strided cache included); converted to f32 when the layout needs it or
  // when many query rows will read them again.
  Rows rows_of(const array& a, int b, int h, int j0, int n, int width, bool many, Buffer& conv,
               size_t conv_size) const {
    const Strides& st = a.strides();
    Kind kd = kind_of(a.dtype());
    bool direct = st[3] == 1 || width == 1;
    if (direct && !(many && kd != Kind::f32)) {
      int64_t off = b * st[0] + h * st[1] + static_cast<int64_t>(j0) * st[2];
      const int64_t item = static_cast<int64_t>(a.itemsize());
      return {byte_ptr(a) + off * item, st[2] * item, kd};
    }
    if (!conv.data()) conv = Buffer(conv_size);
    for (int j = 0; j < n; ++j) {
      int64_t off = b * st[0] + h * st[1] + static_cast<int64_t>(j0 + j) * st[2];
      load_f32(byte_ptr(a) + off * a.itemsize(), a.dtype(), st[3], width,
               conv.data() + static_cast<size_t>(j) * width);
    }
    return {reinterpret_cast<const char*>(conv.data()), static_cast<int64_t>(width) * 4, Kind::f32};
  }
  // Mask values of row (b, h, i) for keys [j0, j0 + n): 0 or -inf for a boolean mask.
  void mask_row(int b, int h, int i, int j0, int n, float* dst) const {
    const Strides& st = mask_->strides();
    int64_t off = b * st[0] + h * st[1] + i * st[2] + static_cast<int64_t>(j0) * st[3];
    const char* p = byte_ptr(*mask_) + off * mask_->itemsize();
    if (bool_mask_) {
      for (int j = 0; j < n; ++j) {
        dst[j] = *reinterpret_cast<const bool*>(p + j * st[3]) ? 0.0f : kNegInf;
      }
    } else {
      load_f32(p, mask_->dtype(), st[3], n, dst);
    }
  }
  // Keys a query row may see end here (exclusive).
  int visible_end(int i) const {
    if (mode_ != causal) return Lk_;
    return std::clamp(i + (Lk_ - Lq_) + 1, 0, Lk_);
  }

  // Partials of query rows [0, rows) (heads hs, positions is, pre-scaled rows in sc.q) over
  // keys [j0, j1) of kv head kvh: ps[r], and the weighted value sum into acc[r] for every row
  // whose partial is not empty. Each key and value row is read once for all the rows.
  void block(int b, int kvh, int rows, const int* hs, const int* is, int j0, int j1, Scratch& sc,
             Partial* ps, float* const* acc) const {
    int nc = 0, widest = 0;
    for (int r = 0; r < rows; ++r) {
      ps[r] = Partial{};
      int n = std::min(j1, visible_end(is[r])) - j0;
      if (n <= 0) continue;
      sc.qp[nc] = sc.q.data() + static_cast<size_t>(r) * D_;
      sc.sp[nc] = sc.s.data() + static_cast<size_t>(r) * kKeyBlock;
      sc.n[nc] = n;
      sc.na[nc] = r;  // row of candidate nc
      widest = std::max(widest, n);
      ++nc;
    }
    if (nc == 0) return;
    const bool many = rows > 8;
    Rows kr = rows_of(*k_, b, kvh, j0, widest, D_, many, sc.kc, sc.kc_size);
    Prefetch pf;
    if (!many && (v_->strides()[3] == 1 || Dv_ == 1)) {
      const Strides& st = v_->strides();
      const int64_t item = static_cast<int64_t>(v_->itemsize());
      pf.p = byte_ptr(*v_) + (b * st[0] + kvh * st[1] + static_cast<int64_t>(j0) * st[2]) * item;
      pf.stride = st[2] * item;
      pf.bytes = Dv_ * item;
    }
    switch (kr.kind) {
      case Kind::f32:
        qk_block<Kind::f32>(sc.qp.data(), sc.sp.data(), sc.n.data(), nc, kr.p, kr.stride, D_, pf);
        break;
      case Kind::bf16:
        qk_block<Kind::bf16>(sc.qp.data(), sc.sp.data(), sc.n.data(), nc, kr.p, kr.stride, D_, pf);
        break;
      case Kind::f16:
        qk_block<Kind::f16>(sc.qp.data(), sc.sp.data(), sc.n.data(), nc, kr.p, kr.stride, D_, pf);
        break;
    }
    // Softmax of each row over its own keys; rows with any weight go on to the values.
    int na = 0;
    for (int c = 0; c < nc; ++c) {
      int r = sc.na[c], n = sc.n[c];
      float* s = sc.sp[c];
      if (mask_) {
        mask_row(b, hs[r], is[r], j0, n, sc.mrow.data());
        for (int j = 0; j < n; ++j) s[j] += sc.mrow.data()[j];
      }
      int padded = (n + 7) / 8 * 8;
      std::fill(s + n, s + padded, kNegInf);
      __m256 mv = _mm256_set1_ps(kNegInf);
      for (int j = 0; j < padded; j += 8) mv = _mm256_max_ps(mv, _mm256_loadu_ps(s + j));
      float lanes[8];
      _mm256_storeu_ps(lanes, mv);
      float m = *std::max_element(lanes, lanes + 8);
      if (m == kNegInf) continue;
      __m256 mb = _mm256_set1_ps(m), lv = _mm256_setzero_ps();
      for (int j = 0; j < padded; j += 8) {
        __m256 e = exp8(_mm256_sub_ps(_mm256_loadu_ps(s + j), mb));
        _mm256_storeu_ps(s + j, e);
        lv = _mm256_add_ps(lv, e);
      }
      ps[r] = Partial{m, hsum8(lv)};
      // Compacted in place: entry na <= c, so the candidates still to be read are intact.
      sc.sp[na] = s;
      sc.ap[na] = acc[r];
      sc.n[na] = n;
      ++na;
    }
    if (na == 0) return;
    int vwidest = *std::max_element(sc.n.begin(), sc.n.begin() + na);
    Rows vr = rows_of(*v_, b, kvh, j0, vwidest, Dv_, many, sc.vc, sc.vc_size);
    const float* const* e = sc.sp.data();
    switch (vr.kind) {
      case Kind::f32:
        pv_block<Kind::f32>(e, sc.ap.data(), sc.n.data(), na, vr.p, vr.stride, Dv_);
        break;
      case Kind::bf16:
        pv_block<Kind::bf16>(e, sc.ap.data(), sc.n.data(), na, vr.p, vr.stride, Dv_);
        break;
      case Kind::f16:
        pv_block<Kind::f16>(e, sc.ap.data(), sc.n.data(), na, vr.p, vr.stride, Dv_);
        break;
    }
  }

  // acc / l into the output row (zeros for a row that saw no key), rounded to its dtype.
  void finish(int b, int h, int i, const Partial& st, float* acc) const {
    if (st.m == kNegInf || st.l == 0.0f) {
      std::fill(acc, acc + Dv_, 0.0f);
    } else {
      for (int d = 0; d < Dv_; ++d) acc[d] = acc[d] / st.l;
    }
    size_t row = (static_cast<size_t>(b) * Hq_ + h) * Lq_ + i;
    detail::store_f32(acc, out_->dtype(), 1, Dv_,
                      static_cast<char*>(out_->raw_data()) + row * Dv_ * out_->itemsize());
  }

  // Few query rows (decode, speculative verify): every (batch, kv head, key block) is a task
  // that reads its keys once for all the group's query rows and stores their partials; the
  // partials of a head are then merged in key order.
  void split_keys(int nblocks) {
    const int rows = G_ * Lq_;
    const size_t groups = static_cast<size_t>(B_) * Hkv_;
    const size_t tasks = groups * nblocks;
    std::unique_ptr<Partial[]> ml(new Partial[tasks * rows]);
    std::unique_ptr<float[]> accs(new float[tasks * rows * Dv_]);
    std::unique_ptr<std::atomic<int>[]> done(new std::atomic<int>[groups]);
    for (size_t g = 0; g < groups; ++g) done[g].store(0, std::memory_order_relaxed);
    const bool inline_merge = static_cast<size_t>(rows) * nblocks <= kInlineMerges;
    auto merge_row = [&](size_t g, int r, float* acc) {
      Partial st;
      for (int blk = 0; blk < nblocks; ++blk) {
        size_t slot = (g * nblocks + blk) * rows + r;
        merge(st, acc, ml[slot], accs.get() + slot * Dv_, Dv_);
      }
      int b = static_cast<int>(g / Hkv_), kvh = static_cast<int>(g % Hkv_);
      finish(b, kvh * G_ + r / Lq_, r % Lq_, st, acc);
    };
    parallel_for(tasks, 1, [&](size_t t0, size_t t1) {
      Scratch sc(rows, D_, Dv_);
      std::vector<int> hs(rows), is(rows);
      std::vector<float*> ap(rows);
      std::vector<float> acc(Dv_);
      size_t loaded = static_cast<size_t>(-1);
      for (size_t t = t0; t < t1; ++t) {
        size_t g = t / nblocks;
        int blk = static_cast<int>(t % nblocks);
        int b = static_cast<int>(g / Hkv_), kvh = static_cast<int>(g % Hkv_);
        if (g != loaded) {
          for (int r = 0; r < rows; ++r) {
            hs[r] = kvh * G_ + r / Lq_;
            is[r] = r % Lq_;
            load_q(b, hs[r], is[r], sc.q.data() + static_cast<size_t>(r) * D_);
          }
          loaded = g;
        }
        for (int r = 0; r < rows; ++r) ap[r] = accs.get() + (t * rows + r) * Dv_;
        int j0 = blk * kKeyBlock, j1 = std::min(Lk_, j0 + kKeyBlock);
        block(b, kvh, rows, hs.data(), is.data(), j0, j1, sc, ml.get() + t * rows, ap.data());
        if (inline_merge && done[g].fetch_add(1, std::memory_order_acq_rel) == nblocks - 1) {
          for (int r = 0; r < rows; ++r) merge_row(g, r, acc.data());
        }
      }
    });
    if (!inline_merge) {
      parallel_for(groups * rows, 1, [&](size_t o0, size_t o1) {
        std::vector<float> acc(Dv_);
        for (size_t o = o0; o < o1; ++o)
          merge_row(o / rows, static_cast<int>(o % rows), acc.data());
      });
    }
  }

  // Many query rows (prefill): tasks are (batch, kv head, query tile); each walks the key
  // blocks in order, merging as it goes, exactly as split_keys merges its stored partials.
  // Under the causal mask a tile's cost grows with its position, so equal runs of tasks would
  // leave the threads that got the early tiles idle: the threads take tasks from a shared
  // counter instead, costliest first. Which thread runs a task does not change its bits.
  void query_tiles(int nblocks) {
    const int tiles = (Lq_ + kQueryTile - 1) / kQueryTile;
    const size_t tasks = static_cast<size_t>(B_) * Hkv_ * tiles;
    std::vector<uint32_t> order(tasks);
    for (size_t t = 0; t < tasks; ++t) order[t] = static_cast<uint32_t>(t);
    if (mode_ == causal) {
      // Keys the tile's rows see, summed; every row also pays a fixed share.
      std::vector<int64_t> cost(tiles, 0);
      for (int i = 0; i < Lq_; ++i) cost[i / kQueryTile] += visible_end(i) + kQueryTile;
      std::stable_sort(order.begin(), order.end(),
                       [&](uint32_t a, uint32_t b) { return cost[a % tiles] > cost[b % tiles]; });
    }
    std::atomic<size_t> next{0};
    const size_t workers = std::min(tasks, static_cast<size_t>(thread_count()));
    parallel_for(workers, 1, [&](size_t, size_t) {
      const int maxrows = G_ * kQueryTile;
      Scratch sc(maxrows, D_, Dv_);
      std::vector<float> acc(static_cast<size_t>(maxrows) * Dv_),
          pacc(static_cast<size_t>(maxrows) * Dv_);
      std::vector<Partial> st(maxrows), ps(maxrows);
      std::vector<int> hs(maxrows), is(maxrows);
      std::vector<float*> ap(maxrows);
      for (size_t o; (o = next.fetch_add(1, std::memory_order_relaxed)) < tasks;) {
        const size_t t = order[o];
        int tile = static_cast<int>(t % tiles);
        int kvh = static_cast<int>((t / tiles) % Hkv_);
        int b = static_cast<int>(t / tiles / Hkv_);
        int i0 = tile * kQueryTile, i1 = std::min(Lq_, i0 + kQueryTile);
        int n = i1 - i0;
        int rows = G_ * n;
        for (int r = 0; r < rows; ++r) {
          hs[r] = kvh * G_ + r / n;
          is[r] = i0 + r % n;
          load_q(b, hs[r], is[r], sc.q.data() + static_cast<size_t>(r) * D_);
          st[r] = Partial{};
          ap[r] = pacc.data() + static_cast<size_t>(r) * Dv_;
        }
        int jlimit = visible_end(i1 - 1);
        for (int blk = 0; blk < nblocks; ++blk) {
          int j0 = blk * kKeyBlock, j1 = std::min(Lk_, j0 + kKeyBlock);
          if (j0 >= jlimit) break;  // no row of the tile sees these keys
          block(b, kvh, rows, hs.data(), is.data(), j0, j1, sc, ps.data(), ap.data());
          for (int r = 0; r < rows; ++r) {
            merge(st[r], acc.data() + static_cast<size_t>(r) * Dv_, ps[r], ap[r], Dv_);
          }
        }
        for (int r = 0; r < rows; ++r) {
          finish(b, hs[r], is[r], st[r], acc.data() + static_cast<size_t>(r) * Dv_);
        }
      }
    });
  }

  float scale_;
  Mode mode_;
  bool bool_mask_;
  const array* q_ = nullptr;
  const array* k_ = nullptr;
  const array* v_ = nullptr;
  const array* mask_ = nullptr;
  array* out_ = nullptr;
  int B_ = 0, Hq_ = 0, Lq_ = 0, D_ = 0, Hkv_ = 0, Lk_ = 0, Dv_ = 0, G_ = 1;
};

// Attention over repeat(kv, r, head axis) reads kv itself: the grouped-head mapping gives
// the same head for every query.
array unrepeat_heads(const array& a) {
  if (a.ndim() != 4 || !a.has_primitive() || a.is_available()) return a;
  auto* rep = dynamic_cast<detail::Repeat*>(&a.primitive());
  if (!rep || rep->axis() != 1) return a;
  return a.inputs()[0];
}

}  // namespace

array rms_norm(const array& x, const std::optional<array>& weight, float eps, StreamOrDevice s) {
  check_norm_input("rms_norm", x, weight, "weight");
  Dtype dt = weight ? promote_types(x.dtype(), weight->dtype()) : x.dtype();
  std::vector<array> in{x};
  if (weight) in.push_back(*weight);
  return array(x.shape(), dt,
               std::make_shared<Norm>(to_stream(s), false, weight.has_value(), false, eps),
               std::move(in));
}

std::pair<array, array> add_rms_norm(const array& a, const array& b,
                                     const std::optional<array>& weight, float eps,
                                     StreamOrDevice s) {
  if (a.dtype() != b.dtype() || a.shape() != b.shape() || !is_float(a.dtype()) || a.ndim() < 1) {
    array sum = tensor::add(a, b, s);
    return {sum, rms_norm(sum, weight, eps, s)};
  }
  check_norm_input("rms_norm", a, weight, "weight");
  Dtype dt = weight ? promote_types(a.dtype(), weight->dtype()) : a.dtype();
  std::vector<array> in{a, b};
  if (weight) in.push_back(*weight);
  auto outs =
      array::make_arrays({a.shape(), a.shape()}, {a.dtype(), dt},
                         std::make_shared<AddRmsNorm>(to_stream(s), weight.has_value(), eps), in);
  return {outs[0], outs[1]};
}

array layer_norm(const array& x, const std::optional<array>& weight,
                 const std::optional<array>& bias, float eps, StreamOrDevice s) {
  check_norm_input("layer_norm", x, weight, "weight");
  check_norm_input("layer_norm", x, bias, "bias");
  Dtype dt = x.dtype();
  if (weight) dt = promote_types(dt, weight->dtype());
  if (bias) dt = promote_types(dt, bias->dtype());
  std::vector<array> in{x};
  if (weight) in.push_back(*weight);
  if (bias) in.push_back(*bias);
  return array(
      x.shape(), dt,
      std::make_shared<Norm>(to_stream(s), true, weight.has_value(), bias.has_value(), eps),
      std::move(in));
}

array rope(const array& x, int dims, bool traditional, std::optional<float> base, float scale,
           const array& offset, const std::optional<array>& freqs, StreamOrDevice s) {
  if (!is_float(x.dtype())) mm_fail("rope", "Input must be float32, float16 or bfloat16.");
  if (x.ndim() < 2) mm_fail("rope", "Input must have at least two dimensions.");
  if (dims <= 0 || dims % 2 != 0 || dims > x.shape(-1)) {
    mm_fail("rope", "dims must be even, positive and at most the feature size.");
  }
  if (base.has_value() == freqs.has_value()) mm_fail("rope", "Give exactly one of base and freqs.");
  if (freqs && (freqs->ndim() != 1 || freqs->shape(0) != dims / 2)) {
    mm_fail("rope", "freqs must have dims / 2 entries.");
  }
  if (offset.dtype() != int32) mm_fail("rope", "offset must be an int32 array.");
  int batch = x.ndim() >= 3 ? x.shape(0) : 1;
  if (offset.size() != 1 && static_cast<int>(offset.size()) != batch) {
    mm_fail("rope", "offset must have one element or one per batch entry.");
  }
  std::vector<array> in{x, offset};
  if (freqs) in.push_back(*freqs);
  return array(x.shape(), x.dtype(),
               std::make_shared<Rope>(to_stream(s), dims, traditional, base.value_or(0.0f), scale,
                                      freqs.has_value()),
               std::move(in));
}

array rope(const array& x, int dims, bool traditional, std::optional<float> base, float scale,
           int offset, const std::optional<array>& freqs, StreamOrDevice s) {
  return rope(x, dims, traditional, base, scale, array(offset, int32), freqs, s);
}

array scaled_dot_product_attention(const array& q, const array& k_in, const array& v_in,
                                   float scale, const std::string& mask_mode,
                                   const std::optional<array>& mask, StreamOrDevice s) {
  const char* op = "scaled_dot_product_attention";
  if (q.ndim() != 4 || k_in.ndim() != 4 || v_in.ndim() != 4) {
    mm_fail(op, "queries, keys and values must be 4-D [B, H, L, D].");
  }
  array k = unrepeat_heads(k_in);
  array v = unrepeat_heads(v_in);
  if (k.shape(1) != v.shape(1)) {  // only one side was a repeat: keep both as given
    k = k_in;
    v = v_in;
  }
  for (const array* a : std::initializer_list<const array*>{&q, &k, &v}) {
    if (!is_float(a->dtype())) mm_fail(op, "Inputs must be float32, float16 or bfloat16.");
  }
  if (k.shape(0) != q.shape(0) || v.shape(0) != q.shape(0)) mm_fail(op, "Batch sizes differ.");
  if (k.shape(3) != q.shape(3)) mm_fail(op, "Queries and keys must have the same feature size.");
  if (k.shape(2) != v.shape(2)) mm_fail(op, "Keys and values must have the same length.");
  int Hq = q.shape(1), Hkv = k.shape(1);
  if (Hkv == 0 || Hq % Hkv != 0) {
    mm_fail(op, "The number of query heads must be a multiple of the number of kv heads.");
  }
  Attention::Mode mode = Attention::none;
  std::vector<array> in{q, k, v};
  bool bool_mask = false;
  Shape out{q.shape(0), Hq, q.shape(2), v.shape(3)};
  if (mask_mode == "causal") {
    if (mask) mm_fail(op, "A causal mask takes no mask array.");
    mode = Attention::causal;
  } else if (mask_mode == "array" || mask_mode == "additive" || (mask_mode.empty() && mask)) {
    if (!mask) mm_fail(op, "The array mask mode needs a mask.");
    if (mask_mode == "additive" && !is_float(mask->dtype())) {
      mm_fail(op, "An additive mask must be floating.");
    }
    Shape full{q.shape(0), Hq, q.shape(2), k.shape(2)};
    if (broadcast_shapes(mask->shape(), full) != full) {
      mm_fail(op, "The mask does not broadcast to [B, Hq, Lq, Lk].");
    }
    bool_mask = mask->dtype() == bool_;
    if (!bool_mask && !is_float(mask->dtype()))
      mm_fail(op, "The mask must be boolean or floating.");
    mode = Attention::masked;
    in.push_back(broadcast_to(*mask, full, s));
  } else if (!mask_mode.empty()) {
    mm_fail(op, "Invalid mask_mode '" + mask_mode +
                    "'; use \"\", \"causal\", \"array\" or \"additive\".");
  }
  Dtype dt = promote_types(q.dtype(), promote_types(k.dtype(), v.dtype()));
  return array(std::move(out), dt,
               std::make_shared<Attention>(to_stream(s), scale, mode, bool_mask), std::move(in));
}

MetalKernelFunction metal_kernel(const std::string& name, const std::vector<std::string>&,
                                 const std::vector<std::string>&, const std::string&,
                                 const std::string&, bool, bool) {
  throw std::runtime_error("[metal_kernel] Custom GPU kernels (" + name +
                           ") are not available: this build has no GPU backend.");
}

}  // namespace tensor::fast
