// quantize, dequantize, quantized_matmul, gather_qmm and the take-before-dequantise rewrite.
#include "tensor/quantized.h"

// dequantize's scale*q + bias is two roundings, as published checkpoints were made; the
// compiler must not fuse it into one.
#pragma GCC optimize("fp-contract=off")

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>

#include "tensor/detail/autodiff.h"
#include "tensor/detail/copy.h"
#include "tensor/detail/dispatch.h"
#include "tensor/detail/mm_common.h"
#include "tensor/detail/qmm.h"
#include "tensor/elementwise.h"
#include "tensor/indexing.h"
#include "tensor/offload.h"
#include "tensor/ops.h"
#include "tensor/primitive.h"
#include "tensor/thread_pool.h"

namespace tensor {
namespace detail {
namespace {

void check_format(const char* op, int group_size, int bits, const std::string& mode) {
  if (mode != "affine") mm_fail(op, "Invalid quantization mode '" + mode + "'.");
  if (group_size != 32 && group_size != 64 && group_size != 128) {
    mm_fail(op, "The group size must be 32, 64 or 128 but got " + std::to_string(group_size) + ".");
  }
  if (bits < 1 || bits > 8 || bits == 7) {
    mm_fail(op, "bits must be one of 1, 2, 3, 4, 5, 6 or 8 but got " + std::to_string(bits) + ".");
  }
}

bool is_float(Dtype d) { return d == float32 || d == float16 || d == bfloat16 || d == float64; }

// A view whose last axis is unit-stride: the array itself, or a row-major copy held in `hold`.
struct RowView {
  const char* base;
  Strides strides;
  std::vector<char> hold;
};

// `packed` asks for C order throughout (a copy unless a already is).
void row_view(const array& a, RowView& v, bool packed = false) {
  const bool rows = a.ndim() == 0 || a.strides().back() == 1 || a.shape().back() <= 1;
  if (rows && (!packed || a.flags().row_contiguous)) {
    v.base = byte_ptr(a);
    v.strides = a.strides();
    return;
  }
  v.strides = row_major_strides(a.shape());
  v.hold.resize(a.nbytes());
  copy_strided(a.raw_data(), a.dtype(), a.strides(), v.hold.data(), a.dtype(), v.strides,
               a.shape());
  v.base = v.hold.data();
}

// --- quantize ---------------------------------------------------------------------------

class Quantize : public Primitive {
 public:
  Quantize(Stream s, int g, int b) : Primitive(s), g_(g), b_(b) {}
  const char* name() const override { return "Quantize"; }
  void eval_cpu(const std::vector<array>& in, std::vector<array>& out) override {
    const array& w = in[0];
    for (auto& o : out) o.set_data(Data::allocate(o.nbytes()));
    int K = w.shape(-1);
    int64_t rows = K ? static_cast<int64_t>(w.size() / K) : 0;
    int ng = K / g_;
    int wpr = K * b_ / 32;
    std::vector<int64_t> roff = batch_offsets(w, Shape(w.shape().begin(), w.shape().end() - 1), 1);
    uint32_t* q = out[0].data<uint32_t>();
    char* sp = static_cast<char*>(out[1].raw_data());
    char* bp = static_cast<char*>(out[2].raw_data());
    Dtype dt = out[1].dtype();
    const float levels = static_cast<float>((1 << b_) - 1);
    parallel_for(rows, 16, [&](size_t r0, size_t r1) {
      std::vector<float> row(K), sc(ng), bi(ng);
      for (size_t r = r0; r < r1; ++r) {
        load_f32(byte_ptr(w) + roff[r] * w.itemsize(), w.dtype(), w.strides().back(), K,
                 row.data());
        uint32_t* words = q + r * wpr;
        std::fill(words, words + wpr, 0u);
        for (int g = 0; g < ng; ++g) {
          const float* v = row.data() + g * g_;
          float mn = v[0], mx = v[0];
          for (int i = 1; i < g_; ++i) {
            mn = std::min(mn, v[i]);
            mx = std::max(mx, v[i]);
          }
          float step = std::max((mx - mn) / levels, 1e-7f);
          bool edge_min = std::fabs(mn) > std::fabs(mx);
          float e = edge_min ? mn : mx;
          step = edge_min ? std::fabs(step) : -std::fabs(step);
          float q0 = std::nearbyint(e / step);
          float bias = 0.0f;
          if (q0 != 0.0f) {
            step = e / q0;
            bias = e;
          }
          sc[g] = step;
          bi[g] = bias;
          for (int i = 0; i < g_; ++i) {
            float f = std::nearbyint((v[i] - bias) / step);
            // Clamped before the conversion: infinities and NaN must not reach the cast.
            uint32_t code = f > 0.0f ? static_cast<uint32_t>(std::min(f, levels)) : 0u;
            int64_t bit = static_cast<int64_t>(g * g_ + i) * b_;
            int64_t wi = bit / 32;
            int off = static_cast<int>(bit % 32);
            words[wi] |= code << off;
            if (off + b_ > 32) words[wi + 1] |= code >> (32 - off);
          }
        }
        store_f32(sc.data(), dt, 1, ng, sp + r * ng * dt.size);
        store_f32(bi.data(), dt, 1, ng, bp + r * ng * dt.size);
      }
    });
  }

 private:
  int g_, b_;
};

// --- dequantize -------------------------------------------------------------------------

class Dequantize : public UnaryPrimitive {
 public:
  Dequantize(Stream s, int g, int b, bool has_bias)
      : UnaryPrimitive(s), g_(g), b_(b), hb_(has_bias) {}
  const char* name() const override { return "Dequantize"; }
  std::vector<array> vjp(const std::vector<array>& primals, const std::vector<array>&,
                         const std::vector<int>& argnums, const std::vector<array>&) override {
    return zero_cotangents(primals, argnums);  // quantised weights are constants
  }
  int group_size() const { return g_; }
  int bits() const { return b_; }
  bool has_bias() const { return hb_; }
  void eval_cpu(const std::vector<array>& in, array& out) override {
    out.set_data(Data::allocate(out.nbytes()));
    RowView wv, sv, bv;
    row_view(in[0], wv);
    row_view(in[1], sv);
    if (hb_) row_view(in[2], bv);
    int K = out.shape(-1);
    if (K == 0) return;
    int ng = K / g_;
    int64_t rows = static_cast<int64_t>(out.size() / K);
    Shape lead(out.shape().begin(), out.shape().end() - 1);
    // Element offsets of each row over the leading dims, with the view's strides.
    auto off_of = [&](const RowView& v) {
      std::vector<int64_t> o(rows, 0);
      std::vector<int32_t> idx(lead.size(), 0);
      for (int64_t r = 0; r < rows; ++r) {
        int64_t x = 0;
        for (size_t d = 0; d < lead.size(); ++d) x += idx[d] * v.strides[d];
        o[r] = x;
        for (int d = static_cast<int>(lead.size()) - 1; d >= 0; --d) {
          if (++idx[d] < lead[d]) break;
          idx[d] = 0;
        }
      }
      return o;
    };
    auto wo = off_of(wv);
    auto so = off_of(sv);
    std::vector<int64_t> bo = hb_ ? off_of(bv) : std::vector<int64_t>();
    Dtype sdt = in[1].dtype();
    char* dst = static_cast<char*>(out.raw_data());
    Dtype odt = out.dtype();
    parallel_for(rows, 8, [&](size_t r0, size_t r1) {
      std::vector<float> codes(K), sc(ng), bi(ng, 0.0f);
      for (size_t r = r0; r < r1; ++r) {
        unpack_codes(reinterpret_cast<const uint32_t*>(wv.base + wo[r] * 4), K, b_, codes.data());
        load_f32(sv.base + so[r] * sdt.size, sdt, 1, ng, sc.data());
        if (hb_) load_f32(bv.base + bo[r] * sdt.size, sdt, 1, ng, bi.data());
        for (int k = 0; k < K; ++k) {
          float p = sc[k / g_] * codes[k];
          codes[k] = p + bi[k / g_];
        }
        store_f32(codes.data(), odt, 1, K, dst + r * K * odt.size);
      }
    });
  }

 private:
  int g_, b_;
  bool hb_;
};

// Checks w/scales/biases against each other and returns K (the unpacked width).
int check_packed(const char* op, const array& w, const array& scales,
                 const std::optional<array>& biases, int group_size, int bits) {
  check_format(op, group_size, bits, "affine");
  if (w.dtype() != uint32) mm_fail(op, "The weight matrix should be uint32.");
  if (w.ndim() < 1) mm_fail(op, "The weight matrix must have at least one dimension.");
  int64_t K = static_cast<int64_t>(w.shape(-1)) * 32 / bits;
  if ((static_cast<int64_t>(w.shape(-1)) * 32) % bits != 0 || K % group_size != 0) {
    mm_fail(op, "The packed width does not hold whole groups.");
  }
  // Scales and biases: w's shape with K / group_size in place of the packed width.
  auto matches = [&](const array& a) {
    const Shape& sh = a.shape();
    return sh.size() == w.shape().size() &&
           std::equal(sh.begin(), sh.end() - 1, w.shape().begin()) && sh.back() == K / group_size;
  };
  if (!matches(scales)) mm_fail(op, "Shape of scales does not match the weights.");
  if (!is_float(scales.dtype()) || scales.dtype() == float64) {
    mm_fail(op, "Scales must be float32, float16 or bfloat16.");
  }
  if (biases) {
    if (!matches(*biases)) mm_fail(op, "Shape of biases does not match the weights.");
    if (biases->dtype() != scales.dtype()) mm_fail(op, "Biases must have the scales' dtype.");
  }
  return static_cast<int>(K);
}

// --- quantized_matmul -------------------------------------------------------------------

struct Operand {
  RowView v;
  std::vector<int64_t> off;  // element offset of each batch matrix
  Dtype dt = float32;
};

void prepare(const array& a, const Shape& batch, Operand& o, bool packed = false) {
  row_view(a, o.v, packed);
  o.dt = a.dtype();
  // batch_offsets walks a's own strides; redo it over the row view's strides.
  int nb = static_cast<int>(batch.size());
  int ab = a.ndim() - 2;
  size_t count = 1;
  for (int d : batch) count *= static_cast<size_t>(d);
  o.off.assign(count, 0);
  std::vector<int64_t> st(nb, 0);
  for (int i = 0; i < ab; ++i) {
    if (a.shape(i) != 1) st[nb - ab + i] = o.v.strides[i];
  }
  std::vector<int32_t> idx(nb, 0);
  for (size_t c = 0; c < count; ++c) {
    int64_t off = 0;
    for (int d = 0; d < nb; ++d) off += idx[d] * st[d];
    o.off[c] = off;
    for (int d = nb - 1; d >= 0; --d) {
      if (++idx[d] < batch[d]) break;
      idx[d] = 0;
    }
  }
}

// The kernels read scales and biases at one row stride, the scales': when the two are laid
// out differently (a strided view of either), both are taken as packed copies.
void prepare_affine(const array& sa, const array* ba, const Shape& batch, Operand& s,
                    Operand& b) {
  prepare(sa, batch, s);
  if (!ba) return;
  prepare(*ba, batch, b);
  const int r = sa.ndim() - 2;
  if (b.v.strides[r] != s.v.strides[r]) {
    prepare(sa, batch, s, true);
    prepare(*ba, batch, b, true);
  }
}

const char* mat_ptr(const Operand& o, int64_t off) { return o.v.base + off * o.dt.size; }

// Loads M rows of K elements (row stride rs, element stride es) as f32 rows of ld floats,
// zero-padded past K.
void load_rows(const array& x, int64_t off, int M, int K, int64_t ld, float* dst) {
  int64_t rs = x.strides()[x.ndim() - 2];
  int64_t es = x.strides().back();
  for (int m = 0; m < M; ++m) {
    float* d = dst + m * ld;
    load_f32(byte_ptr(x) + (off + m * rs) * x.itemsize(), x.dtype(), es, K, d);
    std::fill(d + K, d + ld, 0.0f);
  }
}

// The offload hooks take f32 scales and biases: n values stored as `dt` in f32, converted into
// `store` unless they already are f32.
const float* affine_f32(const void* p, Dtype dt, size_t n, std::vector<float>& store) {
  if (dt == float32) return static_cast<const float*>(p);
  if (store.size() != n) {  // an expert used by several runs is converted once
    store.resize(n);
    load_f32(p, dt, 1, static_cast<int64_t>(n), store.data());
  }
  return store.data();
}

// Scales in f32 go to the hooks as they are; half-precision ones only for products of more than a
// decode step's rows, where converting them costs little beside the product (a product of a few
// rows is not one that an accelerator takes over).
bool hook_affine_dtype(Dtype dt, int64_t rows) {
  return dt == float32 || ((dt == bfloat16 || dt == float16) && rows > 8);
}

// y [M, N] (ld N) for one weight matrix, transposed or not; offload first when it applies.
// x is M rows of f32 at row stride ldx and y f32, or (transposed products without an
// offload hook) x rows of dtype `xdt` read in place and y written in dtype `ydt`.
void qmm_one(void* y, const void* x, int64_t ldx, const Operand& w, int64_t woff,
             const Operand& s, int64_t soff, const Operand* b, int64_t boff, int M, int N, int K,
             int G, int bits, bool transpose, int64_t wrow_stride, int64_t srow_stride,
             Dtype xdt = float32, Dtype ydt = float32) {
  const uint32_t* wp = reinterpret_cast<const uint32_t*>(mat_ptr(w, woff));
  const void* sp = mat_ptr(s, soff);
  const void* bp = b ? mat_ptr(*b, boff) : nullptr;
  if (transpose) {
    const auto& hook = qmm_offload();
    if (hook && hook_affine_dtype(s.dt, M) && (!b || b->dt == s.dt) && ldx == K &&
        wrow_stride == static_cast<int64_t>(K) * bits / 32 && srow_stride == K / G &&
        qmm_offload_wants(M, N, K, G, bits)) {
      const size_t n = static_cast<size_t>(N) * (K / G);
      std::vector<float> sf, bfs;
      const float* sc = affine_f32(sp, s.dt, n, sf);
      if (!bp) bfs.assign(n, 0.0f);
      const float* bf = bp ? affine_f32(bp, b->dt, n, bfs) : bfs.data();
      if (hook(static_cast<float*>(y), static_cast<const float*>(x), wp, sc, bf, M, N, K, G,
               bits)) {
        return;
      }
    }
    QmmArgs a{y, N, x, ldx, wp, wrow_stride, sp, bp, s.dt, srow_stride, M, N, K, G, bits, xdt,
              ydt};
    qmm_t(a);
    return;
  }
  // Not transposed: w is [K, N] packed along N (the backward product of x's cotangent).
  qmm_n(static_cast<float*>(y), N, static_cast<const float*>(x), ldx, wp, wrow_stride, sp, bp, s.dt,
        srow_stride, M, N, K, G, bits);
}

// Transposed 2-D operands {x, w, scales[, biases]} with contiguous rows, x in a dtype the
// kernels read, biases at the scales' row stride, and no offload hook that wants the product.
bool unbatched_in_place(const std::vector<array>& in, bool has_biases, bool hooked) {
  auto rows = [](const array& a) { return a.ndim() == 2 && a.strides()[1] == 1; };
  const Dtype xdt = in[0].dtype();
  return !hooked && rows(in[0]) && rows(in[1]) && rows(in[2]) &&
         (xdt == float32 || xdt == bfloat16 || xdt == float16) &&
         (!has_biases || (rows(in[3]) && in[3].strides()[0] == in[2].strides()[0]));
}

class QuantizedMatmul : public UnaryPrimitive {
 public:
  QuantizedMatmul(Stream s, int g, int b, bool t, bool hb)
      : UnaryPrimitive(s), g_(g), b_(b), t_(t), hb_(hb) {}
  const char* name() const override { return "QuantizedMatmul"; }
  // Only x has a gradient: the cotangent times the weights, read packed by the product of the
  // other orientation (no dequantised copy).
  std::vector<array> vjp(const std::vector<array>& primals, const std::vector<array>& cotangents,
                         const std::vector<int>& argnums, const std::vector<array>&) override {
    std::vector<array> out;
    for (int arg : argnums) {
      if (arg != 0) {
        out.push_back(zeros_like(primals[arg]));
        continue;
      }
      std::optional<array> biases;
      if (hb_) biases = primals[3];
      array d = quantized_matmul(cotangents[0], primals[1], primals[2], biases, !t_, g_, b_);
      out.push_back(unbroadcast(d, primals[0].shape()));
    }
    return out;
  }
  void eval_cpu(const std::vector<array>& in, array& out) override {
    out.set_data(Data::allocate(out.nbytes()));
    const array& x = in[0];
    int M = out.shape(-2), N = out.shape(-1), K = x.shape(-1);
    // A hook that declines these sizes changes nothing: the product takes the path it takes
    // without one.
    const bool hooked = t_ && qmm_offload_wants(M, N, K, g_, b_);
    if (t_ && unbatched_in_place(in, hb_, hooked)) {
      // One matrix each, rows read in place (every decode product): no offsets or views.
      auto op = [](const array& a) {
        Operand o;
        o.v.base = byte_ptr(a);
        o.dt = a.dtype();
        return o;
      };
      const Operand w = op(in[1]), s = op(in[2]), b = hb_ ? op(in[3]) : Operand{};
      qmm_one(out.raw_data(), byte_ptr(x), x.strides()[0], w, 0, s, 0, hb_ ? &b : nullptr, 0, M,
              N, K, g_, b_, true, in[1].strides()[0], in[2].strides()[0], x.dtype(), out.dtype());
      return;
    }
    Shape batch(out.shape().begin(), out.shape().end() - 2);
    std::vector<int64_t> xoff = batch_offsets(x, batch);
    Operand w, s, b;
    prepare(in[1], batch, w);
    prepare_affine(in[2], hb_ ? &in[3] : nullptr, batch, s, b);
    int64_t wrs = w.v.strides[in[1].ndim() - 2];
    int64_t srs = s.v.strides[in[2].ndim() - 2];
    int64_t ldx = t_ ? K : round_up8(K);
    bool direct = out.dtype() == float32;
    // The transposed kernels read rows of contiguous f32, bf16 or f16 in place (no copy that
    // every thread would then have to fetch from this one's cache) and write y in its dtype,
    // unless a hook wants f32; then no buffers are needed here.
    const Dtype xdt = x.dtype();
    const bool in_place = t_ && !hooked && x.ndim() >= 2 && x.strides().back() == 1 &&
                          (xdt == float32 || xdt == bfloat16 || xdt == float16);
    // Decode-sized calls (a forward pass issues many back to back) reuse per-thread buffers
    // instead of allocating and zeroing them each time; load_rows writes every element.
    const size_t xn = in_place ? 0 : static_cast<size_t>(M) * ldx;
    const size_t yn = direct || in_place ? 0 : static_cast<size_t>(M) * N;
    // (An offload hook that evaluates another product on this thread gets its own buffers.)
    thread_local std::vector<float> t_xb, t_yb;
    thread_local bool t_busy = false;
    std::vector<float> xbig, ybig;
    const bool small = M <= 8 && !t_busy;
    struct Busy {
      bool on;
      explicit Busy(bool o) : on(o) { if (on) t_busy = true; }
      ~Busy() { if (on) t_busy = false; }
    } busy(small);
    float* xb = small ? (t_xb.size() < xn ? t_xb.resize(xn) : void(), t_xb.data())
                      : (xbig.resize(xn), xbig.data());
    float* yb = small ? (t_yb.size() < yn ? t_yb.resize(yn) : void(), t_yb.data())
                      : (ybig.resize(yn), ybig.data());
    for (size_t bi = 0; bi < xoff.size(); ++bi) {
      if (in_place) {  // y written in its own dtype, by the threads that compute it
        char* yo = static_cast<char*>(out.raw_data()) + bi * M * N * out.itemsize();
        qmm_one(yo, byte_ptr(x) + xoff[bi] * x.itemsize(), x.strides()[x.ndim() - 2], w,
                w.off[bi], s, s.off[bi], hb_ ? &b : nullptr, hb_ ? b.off[bi] : 0, M, N, K, g_, b_,
                t_, wrs, srs, xdt, out.dtype());
        continue;
      }
      float* y = direct ? out.data<float>() + bi * M * N : yb;
      load_rows(x, xoff[bi], M, K, ldx, xb);
      qmm_one(y, xb, ldx, w, w.off[bi], s, s.off[bi], hb_ ? &b : nullptr, hb_ ? b.off[bi] : 0, M,
              N, K, g_, b_, t_, wrs, srs);
      if (!direct) {
        store_f32(y, out.dtype(), 1, static_cast<int64_t>(M) * N,
                  static_cast<char*>(out.raw_data()) + bi * M * N * out.itemsize());
      }
    }
  }

 private:
  int g_, b_;
  bool t_, hb_;
};


// The vjp of products of one x (input 0) with constant weights: x's cotangent from dx(), zeros
// for the rest.
template <typename F>
std::vector<array> group_vjp(const std::vector<array>& primals, const std::vector<int>& argnums,
                             F&& dx) {
  std::vector<array> out;
  for (int arg : argnums) out.push_back(arg == 0 ? dx() : zeros_like(primals[arg]));
  return out;
}

// Products of one x with several transposed weight matrices, one output each (a layer's
// projections of one x). With every operand read in place, all products share one pass over
// the pool and one preparation of x (with the int8 setting, at decode sizes only); otherwise
// each runs as its own product. The bits are those of QuantizedMatmul.
class QuantizedMatmulGroup : public Primitive {
 public:
  QuantizedMatmulGroup(Stream s, int g, int b, std::vector<bool> hb)
      : Primitive(s), g_(g), b_(b), hb_(std::move(hb)) {}
  const char* name() const override { return "QuantizedMatmul"; }
  std::vector<array> vjp(const std::vector<array>& primals, const std::vector<array>& cotangents,
                         const std::vector<int>& argnums, const std::vector<array>&) override {
    return group_vjp(primals, argnums, [&] {
      std::optional<array> dx;
      for (size_t p = 0, i = 1; p < hb_.size(); ++p) {
        std::optional<array> biases;
        if (hb_[p]) biases = primals[i + 2];
        array d =
            quantized_matmul(cotangents[p], primals[i], primals[i + 1], biases, false, g_, b_);
        dx = dx ? add(*dx, d) : d;
        i += hb_[p] ? 3 : 2;
      }
      return *dx;
    });
  }
  void eval_cpu(const std::vector<array>& in, std::vector<array>& out) override {
    std::vector<std::vector<array>> ops(hb_.size());
    bool direct = true;
    for (size_t p = 0, i = 1; p < hb_.size(); ++p) {
      ops[p] = {in[0], in[i], in[i + 1]};
      if (hb_[p]) ops[p].push_back(in[i + 2]);
      i += hb_[p] ? 3 : 2;
      const bool hooked =
          qmm_offload_wants(out[p].shape(-2), out[p].shape(-1), in[0].shape(-1), g_, b_);
      direct = direct && unbatched_in_place(ops[p], hb_[p], hooked);
    }
    if (!direct) {
      for (size_t p = 0; p < hb_.size(); ++p) {
        QuantizedMatmul(stream(), g_, b_, true, hb_[p]).eval_cpu(ops[p], out[p]);
      }
      return;
    }
    const array& x = in[0];
    std::vector<QmmArgs> parts;
    parts.reserve(hb_.size());
    for (size_t p = 0; p < hb_.size(); ++p) {
      const std::vector<array>& o = ops[p];
      out[p].set_data(Data::allocate(out[p].nbytes()));
      const int N = out[p].shape(-1);
      parts.push_back(QmmArgs{out[p].raw_data(), N, byte_ptr(x), x.strides()[0],
                              reinterpret_cast<const uint32_t*>(byte_ptr(o[1])), o[1].strides()[0],
                              byte_ptr(o[2]), hb_[p] ? byte_ptr(o[3]) : nullptr, o[2].dtype(),
                              o[2].strides()[0], x.shape(0), N, x.shape(1), g_, b_, x.dtype(),
                              out[p].dtype()});
    }
    qmm_t_many(parts.data(), static_cast<int>(parts.size()));
  }

 private:
  int g_, b_;
  std::vector<bool> hb_;
};

// --- gather_qmm -------------------------------------------------------------------------

std::vector<int64_t> read_indices(const array& idx, const Shape& shape, int64_t limit,
                                  const char* op) {
  std::vector<int64_t> off = batch_offsets(idx, shape, 0);
  std::vector<int64_t> out(off.size());
  for (size_t i = 0; i < off.size(); ++i) {
    const char* p = byte_ptr(idx) + off[i] * idx.itemsize();
    int64_t v = 0;
    dispatch(idx.dtype(), [&]<typename T>() {
      if constexpr (std::is_integral_v<T>) {
        T t;
        std::memcpy(&t, p, sizeof(T));
        v = static_cast<int64_t>(t);
      }
    });
    if (v < 0 || v >= limit) {
      throw std::out_of_range(std::string("[") + op + "] index " + std::to_string(v) +
                              " out of range for " + std::to_string(limit) + " matrices.");
    }
    out[i] = v;
  }
  return out;
}

class GatherQmm : public UnaryPrimitive {
 public:
  GatherQmm(Stream s, int g, int b, bool t, bool hb)
      : UnaryPrimitive(s), g_(g), b_(b), t_(t), hb_(hb) {}
  const char* name() const override { return "GatherQmm"; }
  // Only x has a gradient: per row, the cotangent times the selected packed weights, summed
  // into the x batch entry the row read.
  std::vector<array> vjp(const std::vector<array>& primals, const std::vector<array>& cotangents,
                         const std::vector<int>& argnums, const std::vector<array>&) override {
    std::vector<array> out;
    for (int arg : argnums) {
      if (arg != 0) {
        out.push_back(zeros_like(primals[arg]));
        continue;
      }
      const array& x = primals[0];
      const array& g = cotangents[0];
      std::optional<array> biases;
      if (hb_) biases = primals[3];
      Shape ib(g.shape().begin(), g.shape().end() - 2);
      array lhs = flatten(broadcast_to(primals[hb_ ? 4 : 3], ib));
      array rhs = flatten(broadcast_to(primals[hb_ ? 5 : 4], ib));
      const int n = static_cast<int>(lhs.size());
      array gf = reshape(g, {n, g.shape(-2), g.shape(-1)});
      array d = gather_qmm(gf, primals[1], primals[2], biases, arange(n), rhs, !t_, g_, b_);
      const int nx = static_cast<int>(
          x.size() / (static_cast<size_t>(x.shape(-2)) * static_cast<size_t>(x.shape(-1))));
      array z = zeros({nx, x.shape(-2), x.shape(-1)}, d.dtype());
      out.push_back(reshape(scatter_add(z, lhs, d, 0), x.shape()));
    }
    return out;
  }
  void eval_cpu(const std::vector<array>& in, array& out) override {
    GatherState st = gather_state(in, out);
    run(st);
    finish(st, out);
  }

  // One product's operands: the rows of x it reads, gathered in f32, and its runs.
  struct GatherState {
    int M = 0, N = 0, K = 0;
    Operand w, s, b;
    std::vector<int64_t> li;
    int64_t ldx = 0, wrs = 0, srs = 0;
    std::vector<float> xb, yb;
    float* y = nullptr;
    bool direct = false;
    // Consecutive items of one expert form a run computed as one product: rows do not
    // depend on the number of rows beside them, so this changes no bits.
    struct Run {
      int64_t expert, first, count;
    };
    std::vector<Run> runs;
  };

  // With load_x false the rows of x are left for fill_x (a group's products share one copy).
  GatherState gather_state(const std::vector<array>& in, array& out, bool load_x = true) const {
    out.set_data(Data::allocate(out.nbytes()));
    GatherState st;
    const array& x = in[0];
    const array& wa = in[1];
    const array& lhs = in[hb_ ? 4 : 3];
    const array& rhs = in[hb_ ? 5 : 4];
    st.M = out.shape(-2);
    st.N = out.shape(-1);
    st.K = x.shape(-1);
    const int K = st.K;
    Shape ishape(out.shape().begin(), out.shape().end() - 2);
    Shape xbatch(x.shape().begin(), x.shape().end() - 2);
    Shape wbatch(wa.shape().begin(), wa.shape().end() - 2);
    std::vector<int64_t> xoff = batch_offsets(x, xbatch);
    prepare(wa, wbatch, st.w);
    prepare_affine(in[2], hb_ ? &in[3] : nullptr, wbatch, st.s, st.b);
    st.li = read_indices(lhs, ishape, static_cast<int64_t>(xoff.size()), name());
    std::vector<int64_t> ri =
        read_indices(rhs, ishape, static_cast<int64_t>(st.w.off.size()), name());
    const int64_t T = static_cast<int64_t>(st.li.size());
    st.ldx = t_ ? K : round_up8(K);
    if (load_x) fill_x(st, x, xoff);
    st.direct = out.dtype() == float32;
    if (!st.direct) st.yb.resize(static_cast<size_t>(T) * st.M * st.N);
    st.y = st.direct ? out.data<float>() : st.yb.data();
    st.wrs = st.w.v.strides[wa.ndim() - 2];
    st.srs = st.s.v.strides[in[2].ndim() - 2];
    for (int64_t i = 0; i < T; ++i) {
      if (!st.runs.empty() && st.runs.back().expert == ri[i]) {
        ++st.runs.back().count;
      } else {
        st.runs.push_back({ri[i], i, 1});
      }
    }
    return st;
  }

  // The rows of x the items read, in f32.
  void fill_x(GatherState& st, const array& x, const std::vector<int64_t>& xoff) const {
    const int64_t T = static_cast<int64_t>(st.li.size());
    st.xb.resize(static_cast<size_t>(T) * st.M * st.ldx);
    for (int64_t i = 0; i < T; ++i) {
      load_rows(x, xoff[st.li[i]], st.M, st.K, st.ldx, st.xb.data() + i * st.M * st.ldx);
    }
  }
  void fill_x(GatherState& st, const array& x) const {
    fill_x(st, x, batch_offsets(x, Shape(x.shape().begin(), x.shape().end() - 2)));
  }

  // Whether the runs may join other products in one parallel section: a decode step's experts
  // (a few rows each) computed on the CPU.
  bool joinable(const GatherState& st) const {
    bool ok = t_ && !st.runs.empty() && !offload_wants(st);
    for (const GatherState::Run& r : st.runs) {
      ok = ok && r.count * st.M <= 8 &&
           !qmm_offload_wants(static_cast<int32_t>(r.count * st.M), st.N, st.K, g_, b_);
    }
    return ok;
  }

  // The items of each expert together, experts in the order they first appear: the runs the
  // gathered hook is handed (one per expert, so each expert's weights travel once).
  struct ExpertRuns {
    std::vector<int64_t> order;          // items, grouped
    std::vector<GatherState::Run> runs;  // over `order`
    std::vector<int32_t> rows;           // each run's rows of x
    bool identity = true;                // order is 0, 1, 2, ...
  };
  ExpertRuns expert_runs(const GatherState& st) const {
    ExpertRuns g;
    std::vector<std::pair<int64_t, std::vector<int64_t>>> by_expert;
    std::map<int64_t, size_t> slot;
    for (const GatherState::Run& r : st.runs) {
      auto [it, fresh] = slot.try_emplace(r.expert, by_expert.size());
      if (fresh) by_expert.push_back({r.expert, {}});
      for (int64_t i = r.first; i < r.first + r.count; ++i)
        by_expert[it->second].second.push_back(i);
    }
    for (const auto& [expert, items] : by_expert) {
      g.runs.push_back(
          {expert, static_cast<int64_t>(g.order.size()), static_cast<int64_t>(items.size())});
      g.rows.push_back(static_cast<int32_t>(items.size() * st.M));
      for (int64_t i : items) {
        g.identity = g.identity && i == static_cast<int64_t>(g.order.size());
        g.order.push_back(i);
      }
    }
    return g;
  }

  // The gathered hook's form: transposed rows in place with f32-convertible scales.
  bool hook_form(const GatherState& st) const {
    const int64_t T = static_cast<int64_t>(st.li.size());
    return gather_offload() && t_ && hook_affine_dtype(st.s.dt, T * st.M) &&
           (!hb_ || st.b.dt == st.s.dt) && st.wrs == static_cast<int64_t>(st.K) * b_ / 32 &&
           st.srs == st.K / g_ && !st.runs.empty();
  }

  bool offload_wants(const GatherState& st) const {
    if (!hook_form(st)) return false;
    const ExpertRuns g = expert_runs(st);
    return gather_offload_wants(g.rows.data(), static_cast<int32_t>(g.rows.size()), st.N, st.K, g_,
                                b_);
  }

  // The runs as parts of a grouped product, reading x rows from `xbase` (st.xb or a copy with
  // the same rows). Runs of one row of x read one copy of it, which each thread then prepares
  // once.
  void append_parts(const GatherState& st, const float* xbase, std::vector<QmmArgs>& parts) const {
    const int64_t M = st.M, N = st.N;
    for (size_t i = 0; i < st.runs.size(); ++i) {
      const GatherState::Run& r = st.runs[i];
      const float* xr = xbase + r.first * M * st.ldx;
      for (size_t j = 0; r.count == 1 && j < i; ++j) {
        if (st.runs[j].count == 1 && st.li[st.runs[j].first] == st.li[r.first]) {
          xr = xbase + st.runs[j].first * M * st.ldx;
          break;
        }
      }
      parts.push_back(QmmArgs{st.y + r.first * M * N, N, xr, st.ldx,
                              reinterpret_cast<const uint32_t*>(mat_ptr(st.w, st.w.off[r.expert])),
                              st.wrs, mat_ptr(st.s, st.s.off[r.expert]),
                              hb_ ? mat_ptr(st.b, st.b.off[r.expert]) : nullptr, st.s.dt, st.srs,
                              static_cast<int>(r.count * M), st.N, st.K, g_, b_, float32, float32});
    }
  }

  // Hands the product to the gathered hook with one run per expert: x rows (and y rows) in the
  // grouped order, put back in item order when the hook took it.
  bool offload_grouped(GatherState& st, const ExpertRuns& g) const {
    const int64_t M = st.M, N = st.N, K = st.K;
    Operand &w = st.w, &s = st.s, &b = st.b;
    const size_t n = static_cast<size_t>(N) * (K / g_);
    std::vector<float> zeros;
    if (!hb_) zeros.assign(n, 0.0f);
    std::vector<std::pair<std::vector<float>, std::vector<float>>> f32_affine(g.runs.size());
    std::vector<QetaGatherRun> qr;
    for (size_t j = 0; j < g.runs.size(); ++j) {
      const GatherState::Run& r = g.runs[j];
      auto& [sf, bfs] = f32_affine[j];
      const float* sc = affine_f32(mat_ptr(s, s.off[r.expert]), s.dt, n, sf);
      const float* bf = hb_ ? affine_f32(mat_ptr(b, b.off[r.expert]), b.dt, n, bfs) : zeros.data();
      qr.push_back({reinterpret_cast<const uint32_t*>(mat_ptr(w, w.off[r.expert])), sc, bf,
                    static_cast<int32_t>(r.first * M), static_cast<int32_t>(r.count * M)});
    }
    const auto& hook = gather_offload();
    const int32_t count = static_cast<int32_t>(qr.size());
    if (g.identity) return hook(st.y, st.xb.data(), qr.data(), count, N, K, g_, b_);
    const size_t item_x = static_cast<size_t>(M) * st.ldx, item_y = static_cast<size_t>(M) * N;
    std::vector<float> xg(g.order.size() * item_x), yg(g.order.size() * item_y);
    for (size_t k = 0; k < g.order.size(); ++k) {
      std::copy_n(st.xb.data() + g.order[k] * item_x, item_x, xg.data() + k * item_x);
    }
    if (!hook(yg.data(), xg.data(), qr.data(), count, N, K, g_, b_)) return false;
    for (size_t k = 0; k < g.order.size(); ++k) {
      std::copy_n(yg.data() + k * item_y, item_y, st.y + g.order[k] * item_y);
    }
    return true;
  }

  // The product alone: through the offload hook if it takes it, else its runs in one parallel
  // section when they are decode-sized, else run by run.
  void run(GatherState& st) const {
    const int M = st.M, N = st.N, K = st.K;
    Operand &w = st.w, &s = st.s, &b = st.b;
    const std::vector<GatherState::Run>& runs = st.runs;
    bool done = false;
    if (hook_form(st)) {
      const ExpertRuns g = expert_runs(st);
      const int32_t count = static_cast<int32_t>(g.runs.size());
      if (gather_offload_wants(g.rows.data(), count, N, K, g_, b_)) {
        done = offload_grouped(st, g);
      }
    }
    if (!done && runs.size() > 1 && joinable(st)) {
      std::vector<QmmArgs> parts;
      parts.reserve(runs.size());
      append_parts(st, st.xb.data(), parts);
      qmm_t_runs(parts.data(), static_cast<int>(parts.size()));
      done = true;
    }
    if (!done) {
      for (const GatherState::Run& r : runs) {
        qmm_one(st.y + r.first * M * N, st.xb.data() + r.first * M * st.ldx, st.ldx, w,
                w.off[r.expert], s, s.off[r.expert], hb_ ? &b : nullptr, hb_ ? b.off[r.expert] : 0,
                static_cast<int>(r.count * M), N, K, g_, b_, t_, st.wrs, st.srs);
      }
    }
  }

  void finish(GatherState& st, array& out) const {
    if (!st.direct) {
      store_f32(st.y, out.dtype(), 1, static_cast<int64_t>(out.size()), out.raw_data());
    }
  }

 private:
  int g_, b_;
  bool t_, hb_;
};

// Gathered products of one x and one pair of indices with several weight stacks (a decode
// step's expert gate and up projections): with every product's runs decode-sized, all runs of
// all products share one parallel section and read one gathered copy of x. Each output has the
// bits gather_qmm gives it.
class GatherQmmGroup : public Primitive {
 public:
  GatherQmmGroup(Stream s, int g, int b, std::vector<bool> hb)
      : Primitive(s), g_(g), b_(b), hb_(std::move(hb)) {}
  const char* name() const override { return "GatherQmm"; }
  std::vector<array> vjp(const std::vector<array>& primals, const std::vector<array>& cotangents,
                         const std::vector<int>& argnums, const std::vector<array>&) override {
    return group_vjp(primals, argnums, [&] {
      const std::vector<std::vector<array>> ops = split(primals);
      std::optional<array> dx;
      for (size_t p = 0; p < hb_.size(); ++p) {
        GatherQmm one(stream(), g_, b_, true, hb_[p]);
        array d = one.vjp(ops[p], {cotangents[p]}, {0}, {})[0];
        dx = dx ? add(*dx, d) : d;
      }
      return *dx;
    });
  }
  void eval_cpu(const std::vector<array>& in, std::vector<array>& out) override {
    const std::vector<std::vector<array>> ops = split(in);
    std::vector<std::unique_ptr<GatherQmm>> prims;
    std::vector<GatherQmm::GatherState> states;
    states.reserve(hb_.size());
    bool joined = true;
    for (size_t p = 0; p < hb_.size(); ++p) {
      prims.push_back(std::make_unique<GatherQmm>(stream(), g_, b_, true, hb_[p]));
      states.push_back(prims[p]->gather_state(ops[p], out[p], p == 0));
      joined = joined && prims[p]->joinable(states[p]);
    }
    if (joined) {
      // x and the indices are the same for every product, so their gathered rows are too.
      std::vector<QmmArgs> parts;
      for (size_t p = 0; p < hb_.size(); ++p) {
        prims[p]->append_parts(states[p], states[0].xb.data(), parts);
      }
      qmm_t_runs(parts.data(), static_cast<int>(parts.size()));
    } else {
      for (size_t p = 0; p < hb_.size(); ++p) {
        if (p > 0) prims[p]->fill_x(states[p], in[0]);
        prims[p]->run(states[p]);
      }
    }
    for (size_t p = 0; p < hb_.size(); ++p) prims[p]->finish(states[p], out[p]);
  }

 private:
  // The inputs of each product: x, its weights, scales (and biases), then both indices.
  std::vector<std::vector<array>> split(const std::vector<array>& in) const {
    std::vector<std::vector<array>> ops(hb_.size());
    const array& lhs = in[in.size() - 2];
    const array& rhs = in[in.size() - 1];
    for (size_t p = 0, i = 1; p < hb_.size(); ++p) {
      ops[p] = {in[0], in[i], in[i + 1]};
      if (hb_[p]) ops[p].push_back(in[i + 2]);
      ops[p].push_back(lhs);
      ops[p].push_back(rhs);
      i += hb_[p] ? 3 : 2;
    }
    return ops;
  }
  int g_, b_;
  std::vector<bool> hb_;
};

// --- row gather used by the take-before-dequantise rewrite -------------------------------

class TakeRows : public UnaryPrimitive {
 public:
  using UnaryPrimitive::UnaryPrimitive;
  const char* name() const override { return "TakeRows"; }
  std::vector<array> vjp(const std::vector<array>& primals, const std::vector<array>&,
                         const std::vector<int>& argnums, const std::vector<array>&) override {
    return zero_cotangents(primals, argnums);  // quantised weights are constants
  }
  void eval_cpu(const std::vector<array>& in, array& out) override {
    out.set_data(Data::allocate(out.nbytes()));
    const array& a = in[0];
    const array& idx = in[1];
    std::vector<int64_t> off = batch_offsets(idx, idx.shape(), 0);
    int64_t rows = a.shape(0);
    int64_t cols = a.shape(1);
    char* dst = static_cast<char*>(out.raw_data());
    Strides dstr{1};
    Shape one{static_cast<int32_t>(cols)};
    Strides sstr{a.strides(1)};
    for (size_t i = 0; i < off.size(); ++i) {
      int64_t v = 0;
      const char* p = byte_ptr(idx) + off[i] * idx.itemsize();
      dispatch(idx.dtype(), [&]<typename T>() {
        if constexpr (std::is_integral_v<T>) {
          T t;
          std::memcpy(&t, p, sizeof(T));
          v = static_cast<int64_t>(t);
        }
      });
      if (v < 0) v += rows;
      if (v < 0 || v >= rows) throw std::out_of_range("[take] index out of range.");
      copy_strided(byte_ptr(a) + v * a.strides(0) * a.itemsize(), a.dtype(), sstr,
                   dst + i * cols * a.itemsize(), a.dtype(), dstr, one);
    }
  }
};

array take_rows(const array& a, const array& idx, StreamOrDevice s) {
  Shape shape = idx.shape();
  shape.push_back(a.shape(1));
  return array(std::move(shape), a.dtype(), std::make_shared<TakeRows>(to_stream(s)), {a, idx});
}

}  // namespace

std::optional<array> take_dequantized(const array& a, const array& indices, int axis,
                                      StreamOrDevice s) {
  if (!a.has_primitive() || a.is_available() || a.ndim() != 2) return std::nullopt;
  if (axis != 0 && axis != -2) return std::nullopt;
  if (!issubdtype(indices.dtype(), integer)) return std::nullopt;
  auto* dq = dynamic_cast<Dequantize*>(&a.primitive());
  if (!dq) return std::nullopt;
  const auto& in = a.inputs();
  std::optional<array> b;
  if (dq->has_bias()) b = take_rows(in[2], indices, s);
  return dequantize(take_rows(in[0], indices, s), take_rows(in[1], indices, s), b, dq->group_size(),
                    dq->bits(), "affine", a.dtype(), s);
}

}  // namespace detail

using detail::mm_fail;

std::vector<array> quantize(const array& w, int group_size, int bits, const std::string& mode,
                            StreamOrDevice s) {
  detail::check_format("quantize", group_size, bits, mode);
  if (w.ndim() < 1) mm_fail("quantize", "The matrix should have at least one dimension.");
  if (!(w.dtype() == float32 || w.dtype() == float16 || w.dtype() == bfloat16)) {
    mm_fail("quantize", "Only float32, float16 and bfloat16 weights can be quantized.");
  }
  int K = w.shape(-1);
  if (K % group_size != 0) {
    mm_fail("quantize",
            "The last dimension of the matrix needs to be divisible by the group size " +
                std::to_string(group_size) + " but it has size " + std::to_string(K) + ".");
  }
  Shape qs = w.shape(), ss = w.shape();
  qs.back() = K * bits / 32;
  ss.back() = K / group_size;
  return array::make_arrays({qs, ss, ss}, {uint32, w.dtype(), w.dtype()},
                            std::make_shared<detail::Quantize>(to_stream(s), group_size, bits),
                            {w});
}

array dequantize(const array& w, const array& scales, const std::optional<array>& biases,
                 int group_size, int bits, const std::string& mode, std::optional<Dtype> dtype,
                 StreamOrDevice s) {
  detail::check_format("dequantize", group_size, bits, mode);
  int K = detail::check_packed("dequantize", w, scales, biases, group_size, bits);
  Dtype out = dtype.value_or(scales.dtype());
  if (!(out == float32 || out == float16 || out == bfloat16)) {
    mm_fail("dequantize", "The output dtype must be floating point.");
  }
  Shape shape = w.shape();
  shape.back() = K;
  std::vector<array> in{w, scales};
  if (biases) in.push_back(*biases);
  return array(
      std::move(shape), out,
      std::make_shared<detail::Dequantize>(to_stream(s), group_size, bits, biases.has_value()),
      std::move(in));
}

namespace {

// Output features and the batch shape of a quantised product.
Shape product_shape(const char* op, const array& x, const array& w, int K, bool transpose, int bits,
                    int& N) {
  if (w.ndim() < 2) mm_fail(op, "The weight matrix must have at least two dimensions.");
  if (x.ndim() < 2) mm_fail(op, "The input must have at least two dimensions.");
  if (!detail::is_float(x.dtype()) || x.dtype() == float64) {
    mm_fail(op, "Only float32, float16 and bfloat16 inputs are supported.");
  }
  int xk = x.shape(-1);
  if (transpose) {
    N = w.shape(-2);
    if (xk != K) {
      mm_fail(op, "Last dimension of the input (" + std::to_string(xk) +
                      ") does not match the weights' input features (" + std::to_string(K) + ").");
    }
  } else {
    N = K;
    if (xk != w.shape(-2)) mm_fail(op, "Inner dimensions of the input and weights differ.");
  }
  (void)bits;
  return {};
}

}  // namespace

array quantized_matmul(const array& x, const array& w, const array& scales,
                       const std::optional<array>& biases, bool transpose, int group_size, int bits,
                       const std::string& mode, StreamOrDevice s) {
  detail::check_format("quantized_matmul", group_size, bits, mode);
  int K = detail::check_packed("quantized_matmul", w, scales, biases, group_size, bits);
  int N = 0;
  product_shape("quantized_matmul", x, w, K, transpose, bits, N);
  Shape xb(x.shape().begin(), x.shape().end() - 2);
  Shape wb(w.shape().begin(), w.shape().end() - 2);
  Shape out = broadcast_shapes(xb, wb);
  out.reserve(out.size() + 2);
  out.push_back(x.shape(-2));
  out.push_back(N);
  std::vector<array> in;
  in.reserve(4);
  in.insert(in.end(), {x, w, scales});
  if (biases) in.push_back(*biases);
  return array(std::move(out), x.dtype(),
               std::make_shared<detail::QuantizedMatmul>(to_stream(s), group_size, bits, transpose,
                                                         biases.has_value()),
               std::move(in));
}

std::vector<array> quantized_matmul_group(const array& x, const std::vector<QuantizedWeights>& ws,
                                          int group_size, int bits, const std::string& mode,
                                          StreamOrDevice s) {
  // Batched weights run product by product.
  bool group = ws.size() > 1 && ws.size() <= 8 && x.ndim() == 2;
  for (const QuantizedWeights& q : ws) group = group && q.w.ndim() == 2;
  std::vector<array> outs;
  if (!group) {
    for (const QuantizedWeights& q : ws) {
      outs.push_back(
          quantized_matmul(x, q.w, q.scales, q.biases, true, group_size, bits, mode, s));
    }
    return outs;
  }
  detail::check_format("quantized_matmul", group_size, bits, mode);
  std::vector<Shape> shapes;
  std::vector<Dtype> dtypes;
  std::vector<bool> hb;
  std::vector<array> in{x};
  for (const QuantizedWeights& q : ws) {
    int K = detail::check_packed("quantized_matmul", q.w, q.scales, q.biases, group_size, bits);
    int N = 0;
    product_shape("quantized_matmul", x, q.w, K, true, bits, N);
    shapes.push_back({x.shape(0), N});
    dtypes.push_back(x.dtype());
    hb.push_back(q.biases.has_value());
    in.insert(in.end(), {q.w, q.scales});
    if (q.biases) in.push_back(*q.biases);
  }
  return array::make_arrays(
      std::move(shapes), dtypes,
      std::make_shared<detail::QuantizedMatmulGroup>(to_stream(s), group_size, bits, std::move(hb)),
      in);
}

namespace {

// The index arrays of a gathered product (arange over each batch where absent).
std::pair<array, array> gather_indices(const array& x, const array& w,
                                       const std::optional<array>& lhs_indices,
                                       const std::optional<array>& rhs_indices, StreamOrDevice s) {
  auto default_idx = [&](const array& a) {
    Shape b(a.shape().begin(), a.shape().end() - 2);
    int64_t n = 1;
    for (int d : b) n *= d;
    return reshape(arange(static_cast<int>(n)), b, s);
  };
  array lhs = lhs_indices ? *lhs_indices : default_idx(x);
  array rhs = rhs_indices ? *rhs_indices : default_idx(w);
  if (!issubdtype(lhs.dtype(), integer) || !issubdtype(rhs.dtype(), integer)) {
    mm_fail("gather_qmm", "Indices must be integers.");
  }
  return {lhs, rhs};
}

}  // namespace

array gather_qmm(const array& x, const array& w, const array& scales,
                 const std::optional<array>& biases, const std::optional<array>& lhs_indices,
                 const std::optional<array>& rhs_indices, bool transpose, int group_size, int bits,
                 const std::string& mode, bool sorted_indices, StreamOrDevice s) {
  (void)sorted_indices;  // runs are found either way
  detail::check_format("gather_qmm", group_size, bits, mode);
  int K = detail::check_packed("gather_qmm", w, scales, biases, group_size, bits);
  int N = 0;
  product_shape("gather_qmm", x, w, K, transpose, bits, N);
  auto [lhs, rhs] = gather_indices(x, w, lhs_indices, rhs_indices, s);
  Shape out = broadcast_shapes(lhs.shape(), rhs.shape());
  out.push_back(x.shape(-2));
  out.push_back(N);
  std::vector<array> in{x, w, scales};
  if (biases) in.push_back(*biases);
  in.push_back(lhs);
  in.push_back(rhs);
  return array(std::move(out), x.dtype(),
               std::make_shared<detail::GatherQmm>(to_stream(s), group_size, bits, transpose,
                                                   biases.has_value()),
               std::move(in));
}

std::vector<array> gather_qmm_group(const array& x, const std::vector<QuantizedWeights>& ws,
                                    const std::optional<array>& lhs_indices,
                                    const std::optional<array>& rhs_indices, int group_size,
                                    int bits, const std::string& mode, StreamOrDevice s) {
  std::vector<array> outs;
  if (ws.size() < 2) {
    for (const QuantizedWeights& q : ws) {
      outs.push_back(gather_qmm(x, q.w, q.scales, q.biases, lhs_indices, rhs_indices, true,
                                group_size, bits, mode, false, s));
    }
    return outs;
  }
  detail::check_format("gather_qmm", group_size, bits, mode);
  auto [lhs, rhs] = gather_indices(x, ws[0].w, lhs_indices, rhs_indices, s);
  std::vector<Shape> shapes;
  std::vector<Dtype> dtypes;
  std::vector<bool> hb;
  std::vector<array> in{x};
  for (const QuantizedWeights& q : ws) {
    int K = detail::check_packed("gather_qmm", q.w, q.scales, q.biases, group_size, bits);
    int N = 0;
    product_shape("gather_qmm", x, q.w, K, true, bits, N);
    // Every product's default indices must be the first one's.
    if (!rhs_indices && Shape(q.w.shape().begin(), q.w.shape().end() - 2) !=
                            Shape(ws[0].w.shape().begin(), ws[0].w.shape().end() - 2)) {
      mm_fail("gather_qmm", "Grouped weight stacks need the same batch without indices.");
    }
    Shape out = broadcast_shapes(lhs.shape(), rhs.shape());
    out.push_back(x.shape(-2));
    out.push_back(N);
    shapes.push_back(std::move(out));
    dtypes.push_back(x.dtype());
    hb.push_back(q.biases.has_value());
    in.insert(in.end(), {q.w, q.scales});
    if (q.biases) in.push_back(*q.biases);
  }
  in.push_back(lhs);
  in.push_back(rhs);
  return array::make_arrays(
      std::move(shapes), dtypes,
      std::make_shared<detail::GatherQmmGroup>(to_stream(s), group_size, bits, std::move(hb)), in);
}

}  // namespace tensor
