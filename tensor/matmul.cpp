// Dense products on the shared f32 tile kernels (float64 operands take an exact-order scalar
// path). Operands are read through their strides, so transposed weights are never copied.
#include "tensor/matmul.h"

#include <algorithm>
#include <cstring>

#include "tensor/detail/autodiff.h"
#include "tensor/detail/dispatch.h"
#include "tensor/detail/mm_common.h"
#include "tensor/detail/qmm.h"
#include "tensor/elementwise.h"
#include "tensor/indexing.h"
#include "tensor/ops.h"
#include "tensor/primitive.h"
#include "tensor/thread_pool.h"

// alpha*p + beta*c is rounded step by step, like the composed graph.
#pragma GCC optimize("fp-contract=off")

namespace tensor {
namespace detail {
namespace {

// Multiplies batches of matrices and differentiates the result. matmul, addmm and gather_mm check
// their operands, work out the output shape and build one Matmul node whose kind tells the three
// apart. On evaluation the node turns each batch entry into element offsets, runs product_f64 or
// product_f32 on each pair of matrices, and for addmm blends in c. The third input is c for addmm
// but the left indices for gather, so code that reads it must look at the kind first. The backward
// pass is built from these same public functions plus scatter_add.
int64_t read_index(const array& idx, int64_t off) {
  const char* p = byte_ptr(idx) + off * idx.itemsize();
  int64_t v = 0;
  dispatch(idx.dtype(), [&]<typename T>() {
    if constexpr (std::is_integral_v<T>) {
      T t;
      std::memcpy(&t, p, sizeof(T));
      v = static_cast<int64_t>(t);
    }
  });
  return v;
}

// Scratch for a product from the array allocator, so the memory counters and limit see it.
class Scratch {
 public:
  // n counts floats, not bytes, and may be 0 when a path has no use for the buffer. The pointer
  // from get() is valid only while this object lives.
  explicit Scratch(size_t n) : data_(Data::allocate(n * sizeof(float))) {}
  float* get() const { return static_cast<float*>(data_->ptr()); }

 private:
  std::shared_ptr<Data> data_;
};

// Products of more rows than a decode step read both operands through the packed kernel; fewer
// rows are converted into abuf and take the row kernels (the same bits either way).
bool packed_rows(int M) { return M > 8; }

// One product matrix: c[M, N] f32 from a [M, K] and b [K, N] views at element offsets; abuf
// holds M rows of K rounded up to 8. The weights are read where they are (in panels converted
// per thread where they need converting), never converted as a whole.
void product_f32(const array& a, int64_t aoff, const array& b, int64_t boff, int M, int N, int K,
                 float* abuf, float* c) {
  // Rows of abuf are Kp apart, so K = 10 takes 16 floats per row.
  int64_t Kp = round_up8(K);
  // Strides and offsets count elements, hence the itemsize factor wherever a byte pointer is
  // formed.
  int64_t ars = a.strides()[a.ndim() - 2], aes = a.strides().back();
  int64_t brs = b.strides()[b.ndim() - 2], bes = b.strides().back();
  if (packed_rows(M)) {
    // For b the step between columns (bes) is passed before the step along K (brs), the reverse of
    // a's order.
    gemm_packed(c, N, byte_ptr(a) + aoff * a.itemsize(), a.dtype(), ars, aes,
                byte_ptr(b) + boff * b.itemsize(), b.dtype(), bes, brs, M, N, K);
    return;
  }
  for (int m = 0; m < M; ++m) {
    float* row = abuf + m * Kp;
    load_f32(byte_ptr(a) + (aoff + m * ars) * a.itemsize(), a.dtype(), aes, K, row);
    // Clears the padding, elements 10 to 15 for K = 10, so no stale values sit in the part of the
    // row past K.
    std::fill(row + K, row + Kp, 0.0f);
  }
  gemm_t_strided(c, N, abuf, Kp, byte_ptr(b) + boff * b.itemsize(), b.dtype(), bes, brs, M, N, K);
}

// Sums in plain k order in double, converting each element as it is read, so an operand of a
// narrower type needs no converted copy. With K = 0 the sum stays 0.
void product_f64(const array& a, int64_t aoff, const array& b, int64_t boff, int M, int N, int K,
                 double* c) {
  int64_t ars = a.strides()[a.ndim() - 2], aes = a.strides().back();
  int64_t brs = b.strides()[b.ndim() - 2], bes = b.strides().back();
  auto get = [](const array& x, int64_t off) {
    double v = 0;
    dispatch(x.dtype(), [&]<typename T>() {
      // The complex branch only has to compile: product_dtype has already refused complex
      // products.
      if constexpr (!std::is_same_v<T, complex64_t>) {
        v = convert_value<double>(*reinterpret_cast<const T*>(byte_ptr(x) + off * x.itemsize()));
      }
    });
    return v;
  };
  for (int m = 0; m < M; ++m)
    for (int n = 0; n < N; ++n) {
      double s = 0;
      for (int k = 0; k < K; ++k)
        s += get(a, aoff + m * ars + k * aes) * get(b, boff + k * brs + n * bes);
      c[m * N + n] = s;
    }
}

// Matmul, addmm (with c) and gather_mm (with index arrays) in one node type.
class Matmul : public UnaryPrimitive {
 public:
  // alpha and beta matter only for addmm. The inputs are {a, b}, {a, b, c} or {a, b, lhs, rhs} in
  // the order of these kinds.
  enum class Kind { plain, addmm, gather };
  Matmul(Stream s, Kind k, float alpha, float beta)
      : UnaryPrimitive(s), kind_(k), alpha_(alpha), beta_(beta) {}
  const char* name() const override {
    return kind_ == Kind::addmm ? "AddMM" : kind_ == Kind::gather ? "GatherMM" : "Matmul";
  }
  // Returns one gradient per entry of argnums, in that order. With g as the cotangent, the
  // gradient is g times b transposed for a, and a transposed times g for b.
  std::vector<array> vjp(const std::vector<array>& primals, const std::vector<array>& cotangents,
                         const std::vector<int>& argnums, const std::vector<array>&) override {
    const array& a = primals[0];
    const array& b = primals[1];
    const array& g = cotangents[0];
    std::vector<array> out;
    if (kind_ == Kind::gather) {
      // Rows of the product come from batch entries lhs[i] of a and rhs[i] of b: each batch
      // entry's cotangent is the sum over the rows that read it.
      Shape ib(g.shape().begin(), g.shape().end() - 2);
      // The indices are broadcast to the output's batch shape and flattened, so entry i of lhs,
      // rhs and gf all describe the same product.
      array lhs = flatten(broadcast_to(primals[2], ib));
      array rhs = flatten(broadcast_to(primals[3], ib));
      const int n = static_cast<int>(lhs.size());
      array gf = reshape(g, {n, g.shape(-2), g.shape(-1)});
      auto batch_of = [](const array& x) {
        return reshape(x, {static_cast<int>(x.size() / (static_cast<size_t>(x.shape(-2)) *
                                                        static_cast<size_t>(x.shape(-1)))),
                           x.shape(-2), x.shape(-1)});
      };
      array ab = batch_of(a), bb = batch_of(b);
      // Pairs each product with its own cotangent, while the other operand is still picked through
      // its index array.
      array rows = arange(n);
      for (int arg : argnums) {
        if (arg == 0) {
          array d = gather_mm(gf, swapaxes(bb, -1, -2), rows, rhs);
          array z = zeros(ab.shape(), d.dtype());
          // scatter_add sums where an entry was read more than once: with lhs = {0, 0, 1}, the
          // first two slices of d both land in entry 0 of a. An entry that was not read keeps a
          // zero gradient.
          out.push_back(reshape(scatter_add(z, lhs, d, 0), a.shape()));
        } else if (arg == 1) {
          array d = gather_mm(swapaxes(ab, -1, -2), gf, lhs, rows);
          array z = zeros(bb.shape(), d.dtype());
          out.push_back(reshape(scatter_add(z, rhs, d, 0), b.shape()));
        } else {
          // Index arrays have no gradient, but the result still needs one array per requested
          // argument.
          out.push_back(zeros_like(primals[arg]));
        }
      }
      return out;
    }
    for (int arg : argnums) {
      if (arg == 0) {
        array d = matmul(g, swapaxes(b, -1, -2));
        if (kind_ == Kind::addmm && alpha_ != 1.0f) d = multiply(d, array(alpha_));
        // a and b may have been broadcast over the batch, so the gradient has to be brought back
        // to the operand's own shape.
        out.push_back(unbroadcast(d, a.shape()));
      } else if (arg == 1) {
        array d = matmul(swapaxes(a, -1, -2), g);
        if (kind_ == Kind::addmm && alpha_ != 1.0f) d = multiply(d, array(alpha_));
        out.push_back(unbroadcast(d, b.shape()));
      } else {
        // Only addmm has a third input here, and its gradient is the cotangent scaled by beta.
        array d = beta_ != 1.0f ? multiply(g, array(beta_)) : g;
        out.push_back(unbroadcast(d, primals[arg].shape()));
      }
    }
    return out;
  }
  void eval_cpu(const std::vector<array>& in, array& out) override {
    out.set_data(Data::allocate(out.nbytes()));
    const array& a = in[0];
    const array& b = in[1];
    int M = out.shape(-2), N = out.shape(-1), K = a.shape(-1);
    Shape batch(out.shape().begin(), out.shape().end() - 2);
    // Stays 1 when there are no batch dimensions, so a single product still runs.
    size_t nb = 1;
    for (int d : batch) nb *= static_cast<size_t>(d);
    std::vector<int64_t> aoff, boff;
    if (kind_ == Kind::gather) {
      Shape abatch(a.shape().begin(), a.shape().end() - 2);
      Shape bbatch(b.shape().begin(), b.shape().end() - 2);
      // One offset per matrix the operand holds, numbered over its flattened batch dimensions. A
      // batch shape of [2, 3] gives 6, and index 4 picks entry (1, 1).
      std::vector<int64_t> ab = batch_offsets(a, abatch), bb = batch_offsets(b, bbatch);
      std::vector<int64_t> lo = batch_offsets(in[2], batch, 0), ro = batch_offsets(in[3], batch, 0);
      for (size_t i = 0; i < nb; ++i) {
        int64_t l = read_index(in[2], lo[i]), r = read_index(in[3], ro[i]);
        // Indices are neither wrapped nor clamped here, unlike in take: -1 throws. The whole list
        // is checked before the first product is computed.
        if (l < 0 || l >= static_cast<int64_t>(ab.size()) || r < 0 ||
            r >= static_cast<int64_t>(bb.size())) {
          throw std::out_of_range("[gather_mm] index out of range.");
        }
        aoff.push_back(ab[l]);
        boff.push_back(bb[r]);
      }
    } else {
      // Offsets are taken over the output's batch shape, so a matrix shared by several batch
      // entries is read again rather than copied.
      aoff = batch_offsets(a, batch);
      boff = batch_offsets(b, batch);
    }
    std::vector<int64_t> coff;
    if (kind_ == Kind::addmm) coff = batch_offsets(in[2], batch);
    // Elements in one output matrix, kept in 64 bits because M * N can exceed an int.
    const int64_t mn = static_cast<int64_t>(M) * N;
    char* dst = static_cast<char*>(out.raw_data());
    // The output dtype decides the path, so a float64 c sends addmm here even when a and b are
    // float32.
    if (out.dtype() == float64) {
      std::vector<double> c(mn);
      for (size_t i = 0; i < nb; ++i) {
        product_f64(a, aoff[i], b, boff[i], M, N, K, c.data());
        if (kind_ == Kind::addmm) {
          const array& ca = in[2];
          for (int m = 0; m < M; ++m)
            for (int n = 0; n < N; ++n) {
              // c is addressed through its strides because addmm passes it as a broadcast view.
              int64_t o = coff[i] + m * ca.strides()[ca.ndim() - 2] + n * ca.strides().back();
              double cv = 0;
              dispatch(ca.dtype(), [&]<typename T>() {
                if constexpr (!std::is_same_v<T, complex64_t>) {
                  cv = convert_value<double>(
                      *reinterpret_cast<const T*>(byte_ptr(ca) + o * ca.itemsize()));
                }
              });
              c[m * N + n] = alpha_ * c[m * N + n] + beta_ * cv;
            }
        }
        std::memcpy(dst + i * mn * 8, c.data(), mn * 8);
      }
      return;
    }
    // f32 results are computed in the output itself.
    const bool direct = out.dtype() == float32;
    // Scratch is allocated once and reused for each batch entry. abuf is needed only by the row
    // kernels and crow, one row of c, only by addmm.
    Scratch abuf(packed_rows(M) ? 0 : static_cast<size_t>(M) * round_up8(K)),
        crow(kind_ == Kind::addmm ? N : 0);
    // Half-precision results are built in float32 here, so the addmm blend also happens before the
    // single rounding to the output type.
    Scratch cbuf(direct ? 0 : static_cast<size_t>(mn));
    for (size_t i = 0; i < nb; ++i) {
      float* cp = direct ? reinterpret_cast<float*>(dst) + i * mn : cbuf.get();
      product_f32(a, aoff[i], b, boff[i], M, N, K, abuf.get(), cp);
      if (kind_ == Kind::addmm) {
        const array& ca = in[2];
        int64_t crs = ca.strides()[ca.ndim() - 2], ces = ca.strides().back();
        for (int m = 0; m < M; ++m) {
          // Converts one row of c at a time, which avoids a float32 copy of the whole matrix.
          load_f32(byte_ptr(ca) + (coff[i] + m * crs) * ca.itemsize(), ca.dtype(), ces, N,
                   crow.get());
          float* cr = cp + static_cast<int64_t>(m) * N;
          for (int n = 0; n < N; ++n) {
            float p = alpha_ * cr[n];
            float q = beta_ * crow.get()[n];
            cr[n] = p + q;
          }
        }
      }
      // Each matrix is narrowed before the next product overwrites cbuf.
      if (!direct) store_f32(cp, out.dtype(), 1, mn, dst + i * mn * out.itemsize());
    }
  }

 private:
  Kind kind_;
  float alpha_, beta_;
};

bool is_float(Dtype d) { return d == float32 || d == float16 || d == bfloat16 || d == float64; }

// Tests the promoted type, so an integer operand is accepted when the other one promotes the pair
// to a real float, while two integer operands are refused.
Dtype product_dtype(const char* op, const array& a, const array& b) {
  Dtype dt = promote_types(a.dtype(), b.dtype());
  if (!is_float(dt)) mm_fail(op, "Only real floating point types are supported.");
  return dt;
}

// The rank test comes first because the size test reads the second to last dimension.
void check_inner(const char* op, const array& a, const array& b) {
  if (a.ndim() < 2 || b.ndim() < 2) mm_fail(op, "Operands need at least two dimensions.");
  if (a.shape(-1) != b.shape(-2)) {
    mm_fail(op, "Last dimension of first input with shape (..., " + std::to_string(a.shape(-1)) +
                    ") must match second to last dimension of second input with shape (..., " +
                    std::to_string(b.shape(-2)) + ", " + std::to_string(b.shape(-1)) + ").");
  }
}

}  // namespace
}  // namespace detail

// A 1-D a is treated as a row and a 1-D b as a column, and the added dimension is dropped from the
// result. Shapes [3] and [3, 4] multiply as [1, 3] and [3, 4], and the [1, 4] product is returned
// as [4].
array matmul(const array& a_in, const array& b_in, StreamOrDevice s) {
  if (a_in.ndim() == 0 || b_in.ndim() == 0) detail::mm_fail("matmul", "Got 0 dimension input.");
  Dtype dt = detail::product_dtype("matmul", a_in, b_in);
  array a = a_in.ndim() == 1 ? reshape(a_in, {1, a_in.shape(0)}, s) : a_in;
  array b = b_in.ndim() == 1 ? reshape(b_in, {b_in.shape(0), 1}, s) : b_in;
  detail::check_inner("matmul", a, b);
  Shape ab(a.shape().begin(), a.shape().end() - 2), bb(b.shape().begin(), b.shape().end() - 2);
  Shape out = broadcast_shapes(ab, bb);
  out.push_back(a.shape(-2));
  out.push_back(b.shape(-1));
  array r(out, dt,
          std::make_shared<detail::Matmul>(to_stream(s), detail::Matmul::Kind::plain, 1, 0),
          {a, b});
  if (a_in.ndim() == 1 || b_in.ndim() == 1) {
    // Keeps the batch dimensions and adds back only those that came from a 2-D or larger operand.
    // Two vectors leave no dimension, which gives a scalar.
    Shape sq(out.begin(), out.end() - 2);
    if (a_in.ndim() != 1) sq.push_back(out[out.size() - 2]);
    if (b_in.ndim() != 1) sq.push_back(out.back());
    r = reshape(r, sq, s);
  }
  return r;
}

// Unlike matmul, this does not promote 1-D operands; check_inner rejects them.
array addmm(const array& c, const array& a, const array& b, float alpha, float beta,
            StreamOrDevice s) {
  Dtype dt = promote_types(detail::product_dtype("addmm", a, b), c.dtype());
  if (!detail::is_float(dt))
    detail::mm_fail("addmm", "Only real floating point types are supported.");
  detail::check_inner("addmm", a, b);
  Shape ab(a.shape().begin(), a.shape().end() - 2), bb(b.shape().begin(), b.shape().end() - 2);
  Shape out = broadcast_shapes(ab, bb);
  out.push_back(a.shape(-2));
  out.push_back(b.shape(-1));
  // c may stretch to the product but not enlarge it: for a [3, 4] product, c of shape [4] is fine,
  // while [5, 1, 1] would give [5, 3, 4] and fails.
  Shape full = broadcast_shapes(out, c.shape());
  if (full != out) detail::mm_fail("addmm", "c does not broadcast to the product's shape.");
  array cb = broadcast_to(c, out, s);
  return array(
      out, dt,
      std::make_shared<detail::Matmul>(to_stream(s), detail::Matmul::Kind::addmm, alpha, beta),
      {a, b, cb});
}

// The output's batch shape comes from the index arrays, not from the operands. With a [4, 2, 3], b
// [6, 3, 5], no lhs_indices and four rhs_indices, the result is [4, 2, 5]. Index values are
// checked only when the node is evaluated.
array gather_mm(const array& a, const array& b, const std::optional<array>& lhs_indices,
                const std::optional<array>& rhs_indices, bool sorted_indices, StreamOrDevice s) {
  (void)sorted_indices;  // rows are independent, so order does not matter to the kernel
  Dtype dt = detail::product_dtype("gather_mm", a, b);
  detail::check_inner("gather_mm", a, b);
  // A missing index array means each batch entry in order, shaped like the operand's batch.
  // Without batch dimensions it is the single index 0.
  auto default_idx = [&](const array& x) {
    Shape bs(x.shape().begin(), x.shape().end() - 2);
    int n = 1;
    for (int d : bs) n *= d;
    return reshape(arange(n), bs, s);
  };
  array lhs = lhs_indices ? *lhs_indices : default_idx(a);
  array rhs = rhs_indices ? *rhs_indices : default_idx(b);
  if (!issubdtype(lhs.dtype(), integer) || !issubdtype(rhs.dtype(), integer)) {
    detail::mm_fail("gather_mm", "Indices must be integers.");
  }
  Shape out = broadcast_shapes(lhs.shape(), rhs.shape());
  out.push_back(a.shape(-2));
  out.push_back(b.shape(-1));
  return array(out, dt,
               std::make_shared<detail::Matmul>(to_stream(s), detail::Matmul::Kind::gather, 1, 0),
               {a, b, lhs, rhs});
}

}  // namespace tensor
