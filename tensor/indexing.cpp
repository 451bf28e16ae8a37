// Gather and scatter kernels. Index arrays are widened to int64 when the op is built, so the
// kernels read one index type; each index is wrapped and clamped before it addresses memory.
#include "tensor/indexing.h"

#include <algorithm>
#include <numeric>

#include "tensor/detail/copy.h"
#include "tensor/detail/op_kernels.h"
#include "tensor/detail/op_primitives.h"
#include "tensor/ops.h"
#include "tensor/quantized.h"
#include "tensor/thread_pool.h"

namespace tensor {
namespace detail {
namespace {

// Builds gather and scatter nodes and runs them on the CPU. The public functions check shapes and
// dtypes, widen the indices and bring the inputs to the layout that Gather, GatherAxis or
// ScatterAxis expects; the eval_cpu methods rely on that layout without checking it again.
// put_along_axis, scatter and scatter_add all end in ScatterAxis and differ there only in the add
// flag. The kernels pass indices through fix_index, which needs n of at least 1, so the builders
// reject a non-empty index array on an empty axis. With n = 5, -2 becomes 3, 9 becomes 4 and -8
// becomes 0.
inline int64_t fix_index(int64_t i, int64_t n) {
  if (i < 0) i += n;
  return std::clamp<int64_t>(i, 0, n - 1);
}

}  // namespace

// Treats a as [pre, n, post] around axis_ and copies one block of post elements per (outer
// position, index) pair. The output is written densely in row-major order, while a is read through
// its own strides and may be a view.
void Gather::eval_cpu(const std::vector<array>& inputs, array& out) {
  const array& a = inputs[0];
  const array& idx = inputs[1];  // contiguous int64
  out.set_data(Data::allocate(out.nbytes()));
  // Past this point k, pre and post are all at least 1, so the division by k below is defined.
  if (out.size() == 0) return;
  const int64_t n = a.shape(axis_);
  int64_t pre = 1;
  for (int i = 0; i < axis_; ++i) pre *= a.shape(i);
  Shape post_shape(a.shape().begin() + axis_ + 1, a.shape().end());
  Strides post_strides(a.strides().begin() + axis_ + 1, a.strides().end());
  Shape pre_shape(a.shape().begin(), a.shape().begin() + axis_);
  Strides pre_strides(a.strides().begin(), a.strides().begin() + axis_);
  int64_t post = 1;
  for (auto d : post_shape) post *= d;
  const int64_t k = static_cast<int64_t>(idx.size());
  const int64_t* ip = idx.data<int64_t>();
  const int64_t item = static_cast<int64_t>(a.itemsize());
  const int64_t ax_stride = a.strides(axis_);
  char* obase = static_cast<char*>(out.raw_data());
  const Strides dst_strides = row_major_strides(post_shape);
  // Work is counted in blocks, so the grain shrinks as blocks grow: post = 4 gives 4096 blocks per
  // chunk, and a post above 16384 gives 1.
  const size_t grain =
      static_cast<size_t>(std::max<int64_t>(1, 16384 / std::max<int64_t>(post, 1)));
  parallel_for(static_cast<size_t>(pre * k), grain, [&](size_t u0, size_t u1) {
    for (size_t u = u0; u < u1; ++u) {
      // The index varies fastest. For a of shape [2, 3, 4], axis 1 and k = 2, u = 3 gives p = 1
      // and j = 1, and its block starts at output element 3 * 4 = 12.
      const int64_t p = static_cast<int64_t>(u) / k, j = static_cast<int64_t>(u) % k;
      const int64_t src_off =
          row_offset(p, pre_shape, pre_strides) + fix_index(ip[j], n) * ax_stride;
      const char* src = elem_ptr(a, src_off);
      char* dst = obase + static_cast<int64_t>(u) * post * item;
      // Single elements and one unit-stride trailing dimension are plain byte copies. Other
      // layouts, including several trailing dimensions that happen to be dense, go through
      // copy_strided.
      if (post == 1) {
        std::memcpy(dst, src, static_cast<size_t>(item));
      } else if (post_shape.size() == 1 && post_strides[0] == 1) {
        std::memcpy(dst, src, static_cast<size_t>(post * item));
      } else {
        copy_strided(src, a.dtype(), post_strides, dst, a.dtype(), dst_strides, post_shape);
      }
    }
  });
}

// Walks the lines along axis_ one outer position at a time. The three arrays agree on the outer
// dimensions but not on strides, so each line's start is computed separately for a, idx and out.
void GatherAxis::eval_cpu(const std::vector<array>& inputs, array& out) {
  const array& a = inputs[0];    // broadcast to out's shape except along axis
  const array& idx = inputs[1];  // int64, broadcast to out's shape
  out.set_data(Data::allocate(out.nbytes()));
  if (out.size() == 0) return;
  AxisView va = axis_view(a, axis_), vi = axis_view(idx, axis_);
  Strides ost = row_major_strides(out.shape());
  // Output strides without the axis, in the same order as the outer shape, so that row_offset can
  // pair them up.
  Strides oouter;
  for (int i = 0; i < out.ndim(); ++i) {
    if (i != axis_) oouter.push_back(ost[i]);
  }
  const int64_t os = ost[axis_];
  // Number of lines along the axis. vi.n cannot be 0 here because the output has idx's shape and
  // is not empty.
  const int64_t rows = static_cast<int64_t>(out.size()) / vi.n;
  const int64_t item = static_cast<int64_t>(a.itemsize());
  char* obase = static_cast<char*>(out.raw_data());
  parallel_for(
      static_cast<size_t>(rows), std::max<size_t>(1, 4096 / vi.n), [&](size_t r0, size_t r1) {
        for (size_t r = r0; r < r1; ++r) {
          const int64_t rr = static_cast<int64_t>(r);
          const char* src = elem_ptr(a, row_offset(rr, va.outer_shape, va.outer_strides));
          const int64_t* ip = reinterpret_cast<const int64_t*>(
              elem_ptr(idx, row_offset(rr, vi.outer_shape, vi.outer_strides)));
          char* dst = obase + row_offset(rr, vi.outer_shape, oouter) * item;
          for (int64_t k = 0; k < vi.n; ++k) {
            // The index is wrapped against va.n, the length of a's axis, which may differ from the
            // vi.n indices in the line.
            const int64_t j = fix_index(ip[k * vi.stride], va.n);
            std::memcpy(dst + k * os * item, src + j * va.stride * item, static_cast<size_t>(item));
          }
        }
      });
}

// Starts from a full copy of a, then overwrites or adds to the addressed elements in place. The
// copy keeps a unchanged and supplies the values at positions no index names.
void ScatterAxis::eval_cpu(const std::vector<array>& inputs, array& out) {
  const array& a = inputs[0];
  const array& idx = inputs[1];  // int64, shape B (a's shape with axis = number of indices)
  const array& val = inputs[2];  // out's dtype, broadcast to B
  copy_to_fresh(a, out);
  // Must follow the copy: with no indices the result is still a. It also keeps vi.n nonzero for
  // the divisions below.
  if (idx.size() == 0 || out.size() == 0) return;
  AxisView vi = axis_view(idx, axis_), vv = axis_view(val, axis_);
  Strides ost = row_major_strides(out.shape());
  Strides oouter;
  for (int i = 0; i < out.ndim(); ++i) {
    if (i != axis_) oouter.push_back(ost[i]);
  }
  const int64_t os = ost[axis_];
  const int64_t n = out.shape(axis_);
  const int64_t rows = static_cast<int64_t>(idx.size()) / vi.n;
  dispatch(out.dtype(), [&]<typename T>() {
    T* obase = out.data<T>();
    // Distinct outer rows write distinct output rows, so rows split across threads safely.
    parallel_for(static_cast<size_t>(rows), std::max<size_t>(1, 4096 / vi.n),
                 [&](size_t r0, size_t r1) {
                   for (size_t r = r0; r < r1; ++r) {
                     const int64_t rr = static_cast<int64_t>(r);
                     const int64_t* ip = reinterpret_cast<const int64_t*>(
                         elem_ptr(idx, row_offset(rr, vi.outer_shape, vi.outer_strides)));
                     const T* vp = reinterpret_cast<const T*>(
                         elem_ptr(val, row_offset(rr, vv.outer_shape, vv.outer_strides)));
                     T* dst = obase + row_offset(rr, vi.outer_shape, oouter);
                     // One thread handles a whole line in increasing k. That order makes the last
                     // write win for a repeated index, and lets repeated additions accumulate
                     // without a race.
                     for (int64_t k = 0; k < vi.n; ++k) {
                       T& o = dst[fix_index(ip[k * vi.stride], n) * os];
                       const T v = vp[k * vv.stride];
                       if (add_) {
                         using C = compute_t<T>;
                         // Adding to a bool is a logical or, so true plus true stays true.
                         if constexpr (std::is_same_v<T, bool>) {
                           o = o || v;
                         } else if constexpr (std::is_integral_v<T>) {
                           // Unsigned arithmetic makes integer overflow wrap instead of being
                           // undefined. For int8, 127 + 1 is 128 in uint64 and narrows to -128.
                           o = static_cast<T>(static_cast<uint64_t>(o) + static_cast<uint64_t>(v));
                         } else {
                           o = T(static_cast<C>(o) + static_cast<C>(v));
                         }
                       } else {
                         o = v;
                       }
                     }
                   }
                 });
  });
}

}  // namespace detail

namespace {

using detail::op_fail;

// Bool is refused along with floats and complex, so a mask is not silently read as indices 0 and
// 1.
array as_indices(const array& indices, const char* op, StreamOrDevice s) {
  Dtype d = indices.dtype();
  if (detail::is_float(d) || d == complex64 || d == bool_) {
    op_fail(op, "Indices must be integers, got " + dtype_name(d) + ".");
  }
  return astype(indices, int64, s);
}

Shape without(const Shape& sh, int axis) {
  Shape r = sh;
  r.erase(r.begin() + axis);
  return r;
}

}  // namespace

// The result replaces the indexed axis by all of the indices' dimensions: a of shape [5, 3, 4]
// with indices [2, 6] on axis 1 gives [5, 2, 6, 4].
array take(const array& a, const array& indices, int axis, StreamOrDevice s) {
  // Looking rows up in a dequantised weight (embeddings) gathers the packed rows first, so the
  // whole matrix is never dequantised.
  if (auto rows = detail::take_dequantized(a, indices, axis, s)) return *std::move(rows);
  int ax = detail::normalize_axis(axis, a.ndim(), "take");
  // Gather reads the indices as one flat run, so a strided or broadcast index array has to be made
  // contiguous first.
  array idx = contiguous(as_indices(indices, "take", s), false, s);
  // There is no element to clamp to on an empty axis. Empty indices are still accepted and give an
  // empty result.
  if (a.shape(ax) == 0 && indices.size() > 0) op_fail("take", "Cannot take from an empty axis.");
  Shape sh(a.shape().begin(), a.shape().begin() + ax);
  sh.insert(sh.end(), indices.shape().begin(), indices.shape().end());
  sh.insert(sh.end(), a.shape().begin() + ax + 1, a.shape().end());
  return array(std::move(sh), a.dtype(), std::make_shared<detail::Gather>(to_stream(s), ax),
               {a, idx});
}

// Flattening first makes the indices count elements in row-major order, and axis 0 is then the
// only axis.
array take(const array& a, const array& indices, StreamOrDevice s) {
  return take(flatten(a, s), indices, 0, s);
}

array take_along_axis(const array& a, const array& indices, int axis, StreamOrDevice s) {
  if (a.ndim() != indices.ndim()) {
    op_fail("take_along_axis", "Indices must have the same number of dimensions as the array.");
  }
  int ax = detail::normalize_axis(axis, a.ndim(), "take_along_axis");
  array idx = as_indices(indices, "take_along_axis", s);
  if (a.shape(ax) == 0 && indices.size() > 0) {
    op_fail("take_along_axis", "Cannot take from an empty axis.");
  }
  // The axis is set to 1 in both shapes so that its two lengths take no part in broadcasting, then
  // each length is put back. For a [3, 4] and indices [1, 2] on axis 1, b is [3, 1], a is read as
  // [3, 4] and the indices as [3, 2].
  Shape sa = a.shape(), si = indices.shape();
  sa[ax] = 1;
  si[ax] = 1;
  Shape b = broadcast_shapes(sa, si);
  Shape ba = b, bi = b;
  ba[ax] = a.shape(ax);
  bi[ax] = indices.shape(ax);
  return array(bi, a.dtype(), std::make_shared<detail::GatherAxis>(to_stream(s), ax),
               {broadcast_to(a, ba, s), broadcast_to(idx, bi, s)});
}

// The result keeps a's shape and dtype, so values are cast to a's dtype and both indices and
// values are broadcast to a's shape with the axis replaced by the index count.
array put_along_axis(const array& a, const array& indices, const array& values, int axis,
                     StreamOrDevice s) {
  if (a.ndim() != indices.ndim()) {
    op_fail("put_along_axis", "Indices must have the same number of dimensions as the array.");
  }
  int ax = detail::normalize_axis(axis, a.ndim(), "put_along_axis");
  if (a.shape(ax) == 0 && indices.size() > 0) {
    op_fail("put_along_axis", "Cannot write into an empty axis.");
  }
  Shape b = a.shape();
  b[ax] = indices.shape(ax);
  // Indices may stretch to fit a, but must not enlarge it. On axis 1, indices [1, 2] fit a [3, 4];
  // indices [3, 2] do not fit a [1, 4], as the outer shape would become [3] instead of [1].
  if (broadcast_shapes(without(indices.shape(), ax), without(a.shape(), ax)) !=
      without(a.shape(), ax)) {
    op_fail("put_along_axis", "Indices do not broadcast to the array.");
  }
  array idx = broadcast_to(as_indices(indices, "put_along_axis", s), b, s);
  array val = broadcast_to(astype(values, a.dtype(), s), b, s);
  return array(a.shape(), a.dtype(), std::make_shared<detail::ScatterAxis>(to_stream(s), ax, false),
               {a, idx, val});
}

namespace {

// Reduces a scatter of whole slices to ScatterAxis by flattening the indices to K entries and
// repeating each one across the other dimensions of a.
array scatter_impl(const array& a, const array& indices, const array& updates, int axis, bool add,
                   StreamOrDevice s) {
  const char* name = add ? "scatter_add" : "scatter";
  int ax = detail::normalize_axis(axis, a.ndim(), name);
  if (a.shape(ax) == 0 && indices.size() > 0) op_fail(name, "Cannot write into an empty axis.");
  const int ni = indices.ndim();
  const int k = static_cast<int>(indices.size());
  // updates as [K, a.shape without axis]
  Shape rest = without(a.shape(), ax);
  Shape full = indices.shape();
  Shape with_one = a.shape();
  with_one[ax] = 1;
  // The two accepted layouts, with the axis kept as 1 or left out. For a [3, 4], two indices and
  // axis 1 they are [2, 3, 1] and [2, 3].
  Shape want1 = full, want2 = full;
  want1.insert(want1.end(), with_one.begin(), with_one.end());
  want2.insert(want2.end(), rest.begin(), rest.end());
  Shape us = updates.shape();
  // Rank alone picks the layout. Comparing the broadcast shape with the wanted one lets updates be
  // stretched but refuses updates that would need more indices or a larger a.
  if (updates.ndim() == ni + a.ndim()) {
    us = broadcast_shapes(us, want1);
    if (us != want1) op_fail(name, "Updates do not match the indices and the array.");
  } else {
    us = broadcast_shapes(us, want2);
    if (us != want2) op_fail(name, "Updates do not match the indices and the array.");
  }
  Shape ks{k};
  ks.insert(ks.end(), rest.begin(), rest.end());
  array u = reshape(broadcast_to(astype(updates, a.dtype(), s),
                                 updates.ndim() == ni + a.ndim() ? want1 : want2, s),
                    ks, s);
  // [K, pre, post] -> [pre, K, post]
  std::vector<int> perm(u.ndim());
  // Moves K from the front to position ax, where the kernel expects it. With three dimensions and
  // ax = 1, the order 0, 1, 2 becomes 1, 0, 2.
  std::iota(perm.begin(), perm.end(), 0);
  perm.erase(perm.begin());
  perm.insert(perm.begin() + ax, 0);
  u = transpose(u, perm, s);
  // The flattened indices lie along ax with 1 elsewhere, so broadcasting repeats them over the
  // other dimensions. They keep row-major order, which decides the last write for duplicates.
  Shape ishape(a.ndim(), 1);
  ishape[ax] = k;
  Shape b = a.shape();
  b[ax] = k;
  array idx = broadcast_to(reshape(as_indices(indices, name, s), ishape, s), b, s);
  return array(a.shape(), a.dtype(), std::make_shared<detail::ScatterAxis>(to_stream(s), ax, add),
               {a, idx, u});
}

}  // namespace

array scatter(const array& a, const array& indices, const array& updates, int axis,
              StreamOrDevice s) {
  return scatter_impl(a, indices, updates, axis, false, s);
}
array scatter_add(const array& a, const array& indices, const array& updates, int axis,
                  StreamOrDevice s) {
  return scatter_impl(a, indices, updates, axis, true, s);
}

}  // namespace tensor
