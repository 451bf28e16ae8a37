// Kernels of the fused norms, rotary embedding and attention. Attention splits the keys into
// fixed blocks of kKeyBlock positions and merges the blocks' softmax partials in key order, so
// the decode split over threads and the prefill tiling give a row the same bits.
#include "tensor/fast.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "tensor/detail/mm_common.h"
#include "tensor/detail/primitives.h"
#include "tensor/ops.h"
#include "tensor/primitive.h"
#include "tensor/thread_pool.h"

// The roundings of the composed formulas are part of the results: nothing may be fused.
#pragma GCC optimize("fp-contract=off")

namespace tensor::fast {
namespace {

using detail::byte_ptr;
using detail::hsum8;
using detail::load_f32;
using detail::mm_fail;

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

bool is_float(Dtype d) { return d == float32 || d == float16 || d == bfloat16; }

float round_to(float f, Dtype dt) {
  if (dt == bfloat16) return static_cast<float>(bfloat16_t(f));
  if (dt == float16) return static_cast<float>(float16_t(f));
  return f;
}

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

float dot_f32(const float* a, const float* b, int n) {
  __m256 v = _mm256_setzero_ps();
  int i = 0;
  for (; i + 8 <= n; i += 8) v = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), v);
  float s = hsum8(v);
  for (; i < n; ++i) s = std::fma(a[i], b[i], s);
  return s;
}

// Row offsets (elements) of every last-axis row of `a`.
std::vector<int64_t> row_offsets(const array& a) {
  Shape lead(a.shape().begin(), a.shape().end() - 1);
  return detail::batch_offsets(a, lead, 1);
}

// --- norms ----------------------------------------------------------------------------

class Norm : public UnaryPrimitive {
 public:
  Norm(Stream s, bool layer, bool has_w, bool has_b, float eps)
      : UnaryPrimitive(s), layer_(layer), hw_(has_w), hb_(has_b), eps_(eps) {}
  const char* name() const override { return layer_ ? "LayerNorm" : "RMSNorm"; }
  void eval_cpu(const std::vector<array>& in, array& out) override {
    out.set_data(Data::allocate(out.nbytes()));
    const array& x = in[0];
    int D = x.shape(-1);
    if (D == 0 || x.size() == 0) return;
    std::vector<int64_t> offs = row_offsets(x);
    std::vector<float> w(D, 1.0f), b(D, 0.0f);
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
    parallel_for(offs.size(), 4, [&](size_t r0, size_t r1) {
      std::vector<float> row(D);
      for (size_t r = r0; r < r1; ++r) {
        load_f32(byte_ptr(x) + offs[r] * x.itemsize(), x.dtype(), x.strides().back(), D,
                 row.data());
        float mean = 0.0f, ms;
        if (layer_) {
          mean = sum_f32(row.data(), D) / static_cast<float>(D);
          ms = sumsq_f32(row.data(), D, mean) / static_cast<float>(D);
        } else {
          ms = sumsq_f32(row.data(), D, 0.0f) / static_cast<float>(D);
        }
        float inv = 1.0f / std::sqrt(ms + eps_);
        for (int d = 0; d < D; ++d) {
          float n = round_to((row[d] - mean) * inv, odt);
          if (hw_) n = round_to(n * w[d], odt);
          if (hb_) n = round_to(n + b[d], odt);
          row[d] = n;
        }
        detail::store_f32(row.data(), odt, 1, D, dst + r * D * odt.size);
      }
    });
  }

 private:
  bool layer_, hw_, hb_;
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
    Dtype odt = out.dtype();
    char* dst = static_cast<char*>(out.raw_data());
    parallel_for(rows, 16, [&](size_t r0, size_t r1) {
      std::vector<float> row(D), o(D);
      for (size_t r = r0; r < r1; ++r) {
        size_t bi = r / rows_per_batch;
        int t = static_cast<int>(r % L);
        int32_t base_off = ov.size() == 1 ? ov[0] : ov[bi];
        float p = static_cast<float>(base_off + t) * scale_;
        load_f32(byte_ptr(x) + offs[r] * x.itemsize(), x.dtype(), x.strides().back(), D,
                 row.data());
        o = row;
        for (int i = 0; i < half; ++i) {
          float th = p * inv[i];
          float c = std::cos(th), s = std::sin(th);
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

constexpr int kKeyBlock = 128;
constexpr int kQueryTile = 16;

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
  for (int d = 0; d < Dv; ++d) acc[d] = acc[d] * a + pacc[d] * b;
  st.m = M;
}

class Attention : public UnaryPrimitive {
 public:
  enum Mode { none = 0, causal = 1, masked = 2 };
  Attention(Stream s, float scale, Mode mode, bool bool_mask)
      : UnaryPrimitive(s), scale_(scale), mode_(mode), bool_mask_(bool_mask) {}
  const char* name() const override { return "ScaledDotProductAttention"; }

  void eval_cpu(const std::vector<array>& in, array& out) override {
    out.set_data(Data::allocate(out.nbytes()));
    q_ = &in[0];
    k_ = &in[1];
    v_ = &in[2];
    mask_ = mode_ == masked ? &in[3] : nullptr;
    B_ = q_->shape(0);
    Hq_ = q_->shape(1);
    Lq_ = q_->shape(2);
    D_ = q_->shape(3);
    Hkv_ = k_->shape(1);
    Lk_ = k_->shape(2);
    Dv_ = v_->shape(3);
    G_ = Hq_ / Hkv_;
    if (out.size() == 0) return;
    float* res = nullptr;
    std::vector<float> tmp;
    if (out.dtype() == float32) {
      res = out.data<float>();
    } else {
      tmp.resize(out.size());
      res = tmp.data();
    }
    int nblocks = (Lk_ + kKeyBlock - 1) / kKeyBlock;
    if (Lq_ <= 8) {
      decode(res, nblocks);
    } else {
      prefill(res, nblocks);
    }
    if (!tmp.empty()) detail::store_f32(tmp.data(), out.dtype(), 1, out.size(), out.raw_data());
  }

 private:
  // Query row (head h, position i) of batch b, pre-scaled, into dst.
  void load_q(int b, int h, int i, float* dst) const {
    const Strides& st = q_->strides();
    int64_t off = b * st[0] + h * st[1] + i * st[2];
    load_f32(byte_ptr(*q_) + off * q_->itemsize(), q_->dtype(), st[3], D_, dst);
    for (int d = 0; d < D_; ++d) dst[d] *= scale_;
  }
  void load_kv(const array& a, int b, int h, int j0, int j1, int width, float* dst) const {
    const Strides& st = a.strides();
    for (int j = j0; j < j1; ++j) {
      int64_t off = b * st[0] + h * st[1] + j * st[2];
      load_f32(byte_ptr(a) + off * a.itemsize(), a.dtype(), st[3], width,
               dst + static_cast<size_t>(j - j0) * width);
    }
  }
  float mask_at(int b, int h, int i, int j) const {
    const Strides& st = mask_->strides();
    int64_t off = b * st[0] + h * st[1] + i * st[2] + j * st[3];
    const char* p = byte_ptr(*mask_) + off * mask_->itemsize();
    if (bool_mask_) return *reinterpret_cast<const bool*>(p) ? 0.0f : kNegInf;
    return detail::load_one_f32(p, mask_->dtype());
  }
  // Keys a query row may see end here (exclusive).
  int visible_end(int i) const {
    if (mode_ != causal) return Lk_;
    return std::clamp(i + (Lk_ - Lq_) + 1, 0, Lk_);
  }

  // Partials of `rows` query rows (heads hs[r], positions is[r], pre-scaled rows of qb) over
  // keys [j0, j1) held in kb/vb. Each key and value row is read once for all the rows; per
  // row the operations and their order are those of a single row.
  void block_partials(int b, const int* hs, const int* is, int rows, const float* qb, int j0,
                      int j1, const float* kb, const float* vb, float* scores, int* je, Partial* ps,
                      float* paccs) const {
    for (int r = 0; r < rows; ++r) {
      je[r] = std::min(j1, visible_end(is[r]));
      ps[r] = Partial{};
    }
    for (int j = j0; j < j1; ++j) {
      const float* kr = kb + static_cast<size_t>(j - j0) * D_;
      for (int r = 0; r < rows; ++r) {
        if (j >= je[r]) continue;
        float sc = dot_f32(qb + static_cast<size_t>(r) * D_, kr, D_);
        if (mask_) sc += mask_at(b, hs[r], is[r], j);
        scores[static_cast<size_t>(r) * kKeyBlock + (j - j0)] = sc;
        ps[r].m = std::max(ps[r].m, sc);
      }
    }
    for (int r = 0; r < rows; ++r) {
      std::fill(paccs + static_cast<size_t>(r) * Dv_, paccs + static_cast<size_t>(r + 1) * Dv_,
                0.0f);
      if (je[r] <= j0 || ps[r].m == kNegInf) {
        ps[r] = Partial{};
        je[r] = j0;
        continue;
      }
      float* sr = scores + static_cast<size_t>(r) * kKeyBlock;
      float l = 0.0f;
      for (int j = j0; j < je[r]; ++j) {
        float e = std::exp(sr[j - j0] - ps[r].m);
        sr[j - j0] = e;
        l += e;
      }
      ps[r].l = l;
    }
    for (int j = j0; j < j1; ++j) {
      const float* vr = vb + static_cast<size_t>(j - j0) * Dv_;
      for (int r = 0; r < rows; ++r) {
        if (j >= je[r]) continue;
        float e = scores[static_cast<size_t>(r) * kKeyBlock + (j - j0)];
        float* pacc = paccs + static_cast<size_t>(r) * Dv_;
        __m256 ev = _mm256_set1_ps(e);
        int d = 0;
        for (; d + 8 <= Dv_; d += 8) {
          _mm256_storeu_ps(pacc + d,
                           _mm256_fmadd_ps(ev, _mm256_loadu_ps(vr + d), _mm256_loadu_ps(pacc + d)));
        }
        for (; d < Dv_; ++d) pacc[d] = std::fma(e, vr[d], pacc[d]);
      }
    }
  }

  void finish(int b, int h, int i, const Partial& st, const float* acc, float* res) const {
    float* o = res + ((static_cast<size_t>(b) * Hq_ + h) * Lq_ + i) * Dv_;
    if (st.m == kNegInf || st.l == 0.0f) {
      std::fill(o, o + Dv_, 0.0f);
      return;
    }
    for (int d = 0; d < Dv_; ++d) o[d] = acc[d] / st.l;
  }

  // Few query rows: every (batch, kv head, key block) is a task that reads its keys once for
  // all the group's query heads; the partials are merged afterwards in key order.
  void decode(float* res, int nblocks) {
    const int rows = G_ * Lq_;
    const size_t tasks = static_cast<size_t>(B_) * Hkv_ * nblocks;
    const size_t stride = static_cast<size_t>(Dv_) + 2;
    std::vector<float> parts(tasks * rows * stride);
    parallel_for(tasks, 1, [&](size_t t0, size_t t1) {
      std::vector<float> kb(static_cast<size_t>(kKeyBlock) * D_),
          vb(static_cast<size_t>(kKeyBlock) * Dv_), sc(static_cast<size_t>(rows) * kKeyBlock),
          qb(static_cast<size_t>(rows) * D_), pacc(static_cast<size_t>(rows) * Dv_);
      std::vector<int> hs(rows), is(rows), je(rows);
      std::vector<Partial> ps(rows);
      for (size_t t = t0; t < t1; ++t) {
        int blk = static_cast<int>(t % nblocks);
        int kvh = static_cast<int>((t / nblocks) % Hkv_);
        int b = static_cast<int>(t / nblocks / Hkv_);
        int j0 = blk * kKeyBlock, j1 = std::min(Lk_, j0 + kKeyBlock);
        load_kv(*k_, b, kvh, j0, j1, D_, kb.data());
        load_kv(*v_, b, kvh, j0, j1, Dv_, vb.data());
        for (int r = 0; r < rows; ++r) {
          hs[r] = kvh * G_ + r / Lq_;
          is[r] = r % Lq_;
          load_q(b, hs[r], is[r], qb.data() + static_cast<size_t>(r) * D_);
        }
        block_partials(b, hs.data(), is.data(), rows, qb.data(), j0, j1, kb.data(), vb.data(),
                       sc.data(), je.data(), ps.data(), pacc.data());
        for (int r = 0; r < rows; ++r) {
          float* slot = parts.data() + (t * rows + r) * stride;
          slot[0] = ps[r].m;
          slot[1] = ps[r].l;
          std::copy(pacc.data() + static_cast<size_t>(r) * Dv_,
                    pacc.data() + static_cast<size_t>(r + 1) * Dv_, slot + 2);
        }
      }
    });
    const size_t outs = static_cast<size_t>(B_) * Hkv_ * rows;
    parallel_for(outs, 4, [&](size_t o0, size_t o1) {
      std::vector<float> acc(Dv_);
      for (size_t o = o0; o < o1; ++o) {
        int r = static_cast<int>(o % rows);
        size_t bk = o / rows;  // b * Hkv + kvh
        int kvh = static_cast<int>(bk % Hkv_), b = static_cast<int>(bk / Hkv_);
        Partial st;
        std::fill(acc.begin(), acc.end(), 0.0f);
        for (int blk = 0; blk < nblocks; ++blk) {
          const float* slot = parts.data() + ((bk * nblocks + blk) * rows + r) * stride;
          merge(st, acc.data(), Partial{slot[0], slot[1]}, slot + 2, Dv_);
        }
        finish(b, kvh * G_ + r / Lq_, r % Lq_, st, acc.data(), res);
      }
    });
  }

  // Many query rows: tasks are (batch, kv head, query tile); each walks the key blocks in
  // order, merging as it goes, exactly as decode merges its stored partials.
  void prefill(float* res, int nblocks) {
    const int tiles = (Lq_ + kQueryTile - 1) / kQueryTile;
    const size_t tasks = static_cast<size_t>(B_) * Hkv_ * tiles;
    parallel_for(tasks, 1, [&](size_t t0, size_t t1) {
      std::vector<float> kb(static_cast<size_t>(kKeyBlock) * D_),
          vb(static_cast<size_t>(kKeyBlock) * Dv_);
      const int maxrows = G_ * kQueryTile;
      std::vector<float> qb(static_cast<size_t>(maxrows) * D_),
          acc(static_cast<size_t>(maxrows) * Dv_), sc(static_cast<size_t>(maxrows) * kKeyBlock),
          pacc(static_cast<size_t>(maxrows) * Dv_);
      std::vector<Partial> st(maxrows), ps(maxrows);
      std::vector<int> hs(maxrows), is(maxrows), je(maxrows);
      for (size_t t = t0; t < t1; ++t) {
        int tile = static_cast<int>(t % tiles);
        int kvh = static_cast<int>((t / tiles) % Hkv_);
        int b = static_cast<int>(t / tiles / Hkv_);
        int i0 = tile * kQueryTile, i1 = std::min(Lq_, i0 + kQueryTile);
        int n = i1 - i0;
        int rows = G_ * n;
        for (int r = 0; r < rows; ++r) {
          hs[r] = kvh * G_ + r / n;
          is[r] = i0 + r % n;
          load_q(b, hs[r], is[r], qb.data() + static_cast<size_t>(r) * D_);
          st[r] = Partial{};
          std::fill(acc.begin() + static_cast<size_t>(r) * Dv_,
                    acc.begin() + static_cast<size_t>(r + 1) * Dv_, 0.0f);
        }
        int jlimit = visible_end(i1 - 1);
        for (int blk = 0; blk < nblocks; ++blk) {
          int j0 = blk * kKeyBlock, j1 = std::min(Lk_, j0 + kKeyBlock);
          if (j0 >= jlimit) break;  // no row of the tile sees these keys
          load_kv(*k_, b, kvh, j0, j1, D_, kb.data());
          load_kv(*v_, b, kvh, j0, j1, Dv_, vb.data());
          block_partials(b, hs.data(), is.data(), rows, qb.data(), j0, j1, kb.data(), vb.data(),
                         sc.data(), je.data(), ps.data(), pacc.data());
          for (int r = 0; r < rows; ++r) {
            merge(st[r], acc.data() + static_cast<size_t>(r) * Dv_, ps[r],
                  pacc.data() + static_cast<size_t>(r) * Dv_, Dv_);
          }
        }
        for (int r = 0; r < rows; ++r) {
          finish(b, kvh * G_ + r / n, i0 + r % n, st[r], acc.data() + static_cast<size_t>(r) * Dv_,
                 res);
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
  } else if (mask_mode == "array" || (mask_mode.empty() && mask)) {
    if (!mask) mm_fail(op, "The array mask mode needs a mask.");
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
    mm_fail(op, "Invalid mask_mode '" + mask_mode + "'; use \"\", \"causal\" or \"array\".");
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
