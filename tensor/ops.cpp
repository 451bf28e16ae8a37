// Creation, conversion and shape ops, and the eval_cpu of their primitives.
#include "tensor/ops.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

#include "tensor/detail/copy.h"
#include "tensor/detail/dispatch.h"
#include "tensor/detail/primitives.h"

namespace tensor {
namespace {

using detail::flags_for;
using detail::row_major_strides;

[[noreturn]] void fail(const char* op, const std::string& msg) {
  throw std::invalid_argument(std::string("[") + op + "] " + msg);
}

std::string shape_text(const Shape& s) {
  std::string t = "(";
  for (size_t i = 0; i < s.size(); ++i) {
    if (i) t += ",";
    t += std::to_string(s[i]);
  }
  return t + ")";
}

// Accepts -ndim to ndim - 1 and returns the non-negative form, so -1 of 3 dimensions gives 2. With
// no dimensions every axis is refused.
int norm_axis(int axis, int ndim, const char* op) {
  int a = axis < 0 ? axis + ndim : axis;
  if (a < 0 || a >= ndim) {
    fail(op, "Invalid axis " + std::to_string(axis) + " for array with " + std::to_string(ndim) +
                 " dimensions.");
  }
  return a;
}

// A contiguous view covers as many stored elements as it has itself. With gaps or repeats that
// count says nothing about the storage, so the input's figure is carried over.
size_t view_data_size(const array& in, const array::Flags& f, size_t out_size) {
  return f.contiguous ? out_size : in.data_size();
}

// Strides of a no-copy reshape, or nothing when the layout does not allow one.
std::optional<Strides> reshape_strides(const Shape& old_shape, const Strides& old_strides,
                                       const Shape& new_shape) {
  // Unit dimensions are dropped from the old layout first: they are never stepped along, so their
  // strides must not stop a match.
  Shape od;
  Strides os;
  for (size_t i = 0; i < old_shape.size(); ++i) {
    if (old_shape[i] != 1) {
      od.push_back(old_shape[i]);
      os.push_back(old_strides[i]);
    }
  }
  const int on = static_cast<int>(od.size()), nn = static_cast<int>(new_shape.size());
  Strides ns(new_shape.size(), 1);
  int oi = 0, oj = 1, ni = 0, nj = 1;
  // Pairs the smallest runs of old and new dimensions with equal products. From (2,3,4) with
  // strides (12,4,1) to (6,4), the run 2*3 matches 6 and gets stride 4, then 4 matches 4 and gets
  // stride 1.
  while (ni < nn && oi < on) {
    int64_t np = new_shape[ni], op = od[oi];
    while (np != op) {
      if (np < op) {
        if (nj >= nn) return std::nullopt;
        np *= new_shape[nj++];
      } else {
        if (oj >= on) return std::nullopt;
        op *= od[oj++];
      }
    }
    // Old dimensions merged in one run must follow each other without gaps. A transposed (3,2)
    // with strides (1,3) cannot become (6), since 1 is not 2 * 3, and the caller then copies.
    for (int ok = oi; ok < oj - 1; ++ok) {
      if (os[ok] != od[ok + 1] * os[ok + 1]) return std::nullopt;
    }
    // The innermost new dimension of the run steps like the innermost old one; the outer ones are
    // built up from it, so a uniform gap between elements survives the reshape.
    ns[nj - 1] = os[oj - 1];
    for (int nk = nj - 1; nk > ni; --nk) ns[nk - 1] = ns[nk] * new_shape[nk];
    ni = nj++;
    oi = oj++;
  }
  // When sizes agree, the new dimensions left over all have size 1. Their stride is never stepped,
  // so repeating the previous one is enough.
  int64_t last = ni >= 1 ? ns[ni - 1] : 1;
  for (int nk = ni; nk < nn; ++nk) ns[nk] = last;
  return ns;
}

}  // namespace

// --- primitives ------------------------------------------------------------------------------

namespace detail {

void Arange::eval_cpu(const std::vector<array>&, array& out) {
  out.set_data(Data::allocate(out.nbytes()));
  size_t n = out.size();
  dispatch(out.dtype(), [&]<typename T>() {
    T* p = out.data<T>();
    if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, complex64_t>) {
      for (size_t i = 0; i < n; ++i) p[i] = convert_value<T>(start_ + step_ * i);
    } else if constexpr (std::is_integral_v<T>) {
      // Integer ranges step exactly, without going through floating point.
      T v = static_cast<T>(start_), st = static_cast<T>(step_);
      for (size_t i = 0; i < n; ++i, v = static_cast<T>(v + st)) p[i] = v;
    } else {
      // Each element is computed from its index instead of by repeated addition, so rounding
      // errors do not pile up along the range.
      for (size_t i = 0; i < n; ++i)
        p[i] = convert_value<T>(start_ + step_ * static_cast<double>(i));
    }
  });
}

void AsType::eval_cpu(const std::vector<array>& inputs, array& out) {
  copy_to_fresh(inputs[0], out);
}

// Goes through copy_to_fresh for every layout, unlike Contiguous, which shares the buffer when the
// layout already fits.
void Copy::eval_cpu(const std::vector<array>& inputs, array& out) { copy_to_fresh(inputs[0], out); }

void Contiguous::eval_cpu(const std::vector<array>& inputs, array& out) {
  const array& in = inputs[0];
  auto f = in.flags();
  // The layout is known only now that the input has been evaluated, so the choice between sharing
  // and copying is made here and not when the node is created.
  if (f.row_contiguous || (allow_col_ && f.col_contiguous)) {
    out.copy_shared_buffer(in);
  } else {
    copy_to_fresh(in, out);
  }
}

// Repeats elements without storing them, by giving stretched and added dimensions a stride of 0.
// From (3,1) to (2,3,4) the strides are 0, the input's first stride, and 0.
void Broadcast::eval_cpu(const std::vector<array>& inputs, array& out) {
  const array& in = inputs[0];
  int diff = out.ndim() - in.ndim();
  Strides st(out.ndim(), 0);
  for (int i = 0; i < in.ndim(); ++i) {
    st[i + diff] = (in.shape(i) == 1 && out.shape(i + diff) != 1) ? 0 : in.strides(i);
  }
  auto f = flags_for(out.shape(), st);
  out.copy_shared_buffer(in, st, f, view_data_size(in, f, out.size()), in.offset());
}

void Reshape::eval_cpu(const std::vector<array>& inputs, array& out) {
  const array& in = inputs[0];
  // An empty input is settled before the strides are matched, because that search compares
  // products of sizes and a zero makes them meaningless.
  if (in.size() == 0) {
    out.set_data(Data::allocate(0));
    return;
  }
  // A view is tried first; the copy below runs only when no set of strides can walk the input's
  // elements in their logical order.
  if (auto st = reshape_strides(in.shape(), in.strides(), out.shape())) {
    auto f = flags_for(out.shape(), *st);
    out.copy_shared_buffer(in, *st, f, view_data_size(in, f, out.size()), in.offset());
    return;
  }
  copy_to_fresh(in, out);
}

void Transpose::eval_cpu(const std::vector<array>& inputs, array& out) {
  const array& in = inputs[0];
  Strides st(axes_.size());
  // Output axis i walks the input along axes_[i], so (2,3) with strides (3,1) becomes (3,2) with
  // strides (1,3) and no element moves.
  for (size_t i = 0; i < axes_.size(); ++i) st[i] = in.strides(axes_[i]);
  auto f = flags_for(out.shape(), st);
  out.copy_shared_buffer(in, st, f, view_data_size(in, f, out.size()), in.offset());
}

// Folds the start of each axis into one offset and the steps into the strides. A negative step
// gives a negative stride from a high start: start 8 and step -3 over a unit stride read offsets
// 8, 5, 2.
void Slice::eval_cpu(const std::vector<array>& inputs, array& out) {
  const array& in = inputs[0];
  Strides st(in.ndim());
  int64_t off = in.offset();
  for (int i = 0; i < in.ndim(); ++i) {
    st[i] = in.strides(i) * step_[i];
    off += static_cast<int64_t>(start_[i]) * in.strides(i);
  }
  // With one axis empty the starts of the others could still move the offset, to no purpose; it is
  // put back to the input's own.
  if (out.size() == 0) off = in.offset();
  auto f = flags_for(out.shape(), st);
  out.copy_shared_buffer(in, st, f, view_data_size(in, f, out.size()), off);
}

// All pieces share the input's buffer and strides and differ only in shape and offset, so holding
// one small piece keeps the whole buffer alive.
void Split::eval_cpu(const std::vector<array>& inputs, std::vector<array>& outputs) {
  const array& in = inputs[0];
  for (size_t i = 0; i < outputs.size(); ++i) {
    auto& o = outputs[i];
    // An empty piece at the end would start one position past the axis, so empty pieces keep the
    // input's offset.
    int64_t off = o.size() == 0 ? in.offset() : in.offset() + starts_[i] * in.strides(axis_);
    auto f = flags_for(o.shape(), in.strides());
    o.copy_shared_buffer(in, in.strides(), f, view_data_size(in, f, o.size()), off);
  }
}

namespace {

// Moves the watermark back to `end` when nothing alive can see the positions past it: every
// holder of the buffer (`holders` of them) is an appended view that ends at or before `end`.
bool rewind_growth(Growth& g, int64_t end, long holders) {
  // Positions past the watermark have not been handed to any view, so the mark can only move back,
  // never forward.
  if (end > g.watermark) return false;
  long alive = 0;
  // Views that have died are removed first; otherwise their ends would block a rewind that no
  // living array objects to.
  std::erase_if(g.views, [](const auto& v) { return v.first.expired(); });
  for (const auto& [view, view_end] : g.views) {
    if (view_end > end) return false;
    ++alive;
  }
  // A mismatch means someone holds the buffer without being listed, such as a slice or a transpose
  // of a view. Its reach is unknown, so the positions past `end` must not be overwritten.
  if (alive != holders) return false;
  g.watermark = end;
  return true;
}

}  // namespace

// Writes b into the spare room behind a and makes the output a longer view of the same buffer, so
// only b's elements are copied. Returns false when that is not possible, and eval_cpu then copies
// both inputs into a new buffer.
bool Concatenate::try_append(const array& a, const array& b, array& out) {
  auto data = a.data_shared_ptr();
  if (!data || !data->growth) return false;
  Growth& g = *data->growth;
  if (g.axis != axis_ || static_cast<int>(g.capacity.size()) != a.ndim()) return false;
  for (int d = 0; d < a.ndim(); ++d) {
    // Apart from the append axis, a must span the full capacity; a narrower view would leave b's
    // positions in the other columns or batches unaccounted for.
    if (d != axis_ && a.shape(d) != g.capacity[d]) return false;
  }
  if (a.strides() != g.strides) return false;
  const int64_t st = g.strides[axis_];
  // The offset must be a whole number of positions along the append axis. Then offset / stride is
  // where a begins, and a view with its first positions sliced off can still be extended.
  if (st <= 0 || a.offset() % st != 0) return false;
  const int64_t start = a.offset() / st;
  const int64_t end = start + a.shape(axis_);
  // Normally a ends exactly at the watermark. If it ends earlier, as after trimming, the later
  // positions may be reused only when no one can see them. The local `data` is one of the owners,
  // hence the minus 1.
  if (end != g.watermark && !rewind_growth(g, end, data.use_count() - 1)) return false;
  const int64_t n = b.shape(axis_);
  if (g.watermark + n > g.capacity[axis_]) return false;
  // The watermark counts from the start of the buffer, not from a's offset. Strides count
  // elements, so the item size turns the position into bytes.
  char* dst = static_cast<char*>(data->ptr()) + g.watermark * st * out.itemsize();
  // This converts b to the output dtype on the way, which is why the caller checks the dtype of
  // the first input only.
  copy_array(b, dst, out.dtype(), g.strides);
  g.watermark += n;
  std::erase_if(g.views, [](const auto& v) { return v.first.expired(); });
  // The end is recorded after the watermark has moved, so it includes b. The list is checked with
  // expired(), so being listed does not keep an array alive.
  g.views.emplace_back(out.handle(), g.watermark);
  auto f = flags_for(out.shape(), g.strides);
  // The output begins where a begins, offset included. When the reserved room leaves gaps between
  // batches, the storage size given is that of the whole buffer.
  out.copy_shared_buffer(a, g.strides, f, f.contiguous ? out.size() : data->size() / out.itemsize(),
                         a.offset());
  return true;
}

void Concatenate::eval_cpu(const std::vector<array>& inputs, array& out) {
  // Room for growth is kept only for two inputs joined along the second-to-last axis of an array
  // with at least three dimensions. The first input must already have the output dtype, since its
  // elements stay in place.
  const bool sequence_axis = inputs.size() == 2 && out.ndim() >= 3 && axis_ == out.ndim() - 2 &&
                             inputs[0].dtype() == out.dtype() && out.size() > 0;
  if (sequence_axis && try_append(inputs[0], inputs[1], out)) return;

  Shape cap = out.shape();
  if (sequence_axis) {
    // Rounds up to a multiple strictly above the current length, so at least one position is
    // always spare: a length of exactly kAppendStep reserves twice that.
    cap[axis_] =
        static_cast<int32_t>((static_cast<int64_t>(cap[axis_]) / kAppendStep + 1) * kAppendStep);
  }
  // The strides come from the capacity and not from the output shape, so existing elements keep
  // their addresses when the axis grows.
  Strides st = row_major_strides(cap);
  size_t elems = shape_size(cap);
  auto data = Data::allocate(elems * out.itemsize());
  int64_t pos = 0;
  for (auto& in : inputs) {
    // Each input is written directly at its place along the axis; `pos` is the sum of the lengths
    // before it.
    char* dst = static_cast<char*>(data->ptr()) + pos * st[axis_] * out.itemsize();
    copy_array(in, dst, out.dtype(), st);
    pos += in.shape(axis_);
  }
  // The flags describe the output's shape over the capacity's strides. With more than one batch
  // the spare room separates the batches, so the layout may not count as contiguous.
  auto f = flags_for(out.shape(), st);
  if (sequence_axis) {
    // The watermark starts at `pos`, the length filled so far, and the output is listed as the
    // first view so that rewind_growth can account for it.
    data->growth = Growth{axis_, cap, st, pos, {}};
    data->growth->views.emplace_back(out.handle(), pos);
  }
  out.set_data(std::move(data), f.contiguous ? out.size() : elems, st, f, 0);
}

void Repeat::eval_cpu(const std::vector<array>& inputs, array& out) {
  const array& in = inputs[0];
  // Read the input as [..., n, repeats, ...] with a zero stride on the repeat dim; that is the
  // row-major layout of the output.
  Shape shape = in.shape();
  Strides st = in.strides();
  // With input [a, b] and 3 repeats the shape is (2,3) and the strides are (s,0), so reading in
  // row-major order yields a, a, a, b, b, b.
  shape.insert(shape.begin() + axis_ + 1, repeats_);
  st.insert(st.begin() + axis_ + 1, 0);
  out.set_data(Data::allocate(out.nbytes()));
  copy_strided(in.raw_data(), in.dtype(), st, out.raw_data(), out.dtype(), row_major_strides(shape),
               shape);
}

void AsStrided::eval_cpu(const std::vector<array>& inputs, array& out) {
  const array& in = inputs[0];
  // The strides are absolute, not multiples of the input's, so they have their intended meaning
  // only because as_strided passes a row-major input.
  auto f = flags_for(out.shape(), strides_);
  out.copy_shared_buffer(in, strides_, f, f.contiguous ? out.size() : in.data_size(),
                         in.offset() + offset_);
}

}  // namespace detail

// --- creation --------------------------------------------------------------------------------

array full(Shape shape, array vals, Dtype dtype, StreamOrDevice s) {
  detail::shape_size(shape, "full");
  // The value is converted once and then broadcast, so a filled array of any size stores no more
  // elements than `vals` has.
  return broadcast_to(astype(std::move(vals), dtype, s), shape, s);
}

array full(Shape shape, array vals, StreamOrDevice s) {
  // The dtype is read in a statement of its own: inside the call it could be evaluated after
  // `vals` had been moved from.
  Dtype dt = vals.dtype();
  return full(std::move(shape), std::move(vals), dt, s);
}

array zeros(const Shape& shape, Dtype dtype, StreamOrDevice s) {
  return full(shape, array(0, dtype), dtype, s);
}
array ones(const Shape& shape, Dtype dtype, StreamOrDevice s) {
  return full(shape, array(1, dtype), dtype, s);
}
array zeros_like(const array& a, StreamOrDevice s) { return zeros(a.shape(), a.dtype(), s); }
array ones_like(const array& a, StreamOrDevice s) { return ones(a.shape(), a.dtype(), s); }

array arange(double start, double stop, double step, Dtype dtype, StreamOrDevice s) {
  if (std::isnan(start) || std::isnan(stop) || std::isnan(step)) fail("arange", "Cannot use NaN.");
  if (std::isinf(start) || std::isinf(stop)) fail("arange", "Cannot use infinite bounds.");
  if (step == 0) fail("arange", "Step cannot be zero.");
  if (dtype == bool_) fail("arange", "Bool is not a valid dtype for arange.");
  // The stop is excluded and a partial last step still counts: 0 to 1 by 0.3 gives ceil(3.33) = 4
  // elements, 0, 0.3, 0.6 and 0.9.
  double n = std::ceil((stop - start) / step);
  // A step pointing away from the stop gives a negative count and so an empty range. The negated
  // test also sends a NaN to 0, which `n <= 0` would let through.
  if (!(n > 0)) n = 0;
  if (n > static_cast<double>(std::numeric_limits<int32_t>::max())) {
    fail("arange", "Maximum size exceeded.");
  }
  return array({static_cast<int32_t>(n)}, dtype,
               std::make_shared<detail::Arange>(to_stream(s), start, step), {});
}
array arange(double start, double stop, double step, StreamOrDevice s) {
  return arange(start, stop, step, float32, s);
}
array arange(double start, double stop, Dtype dtype, StreamOrDevice s) {
  return arange(start, stop, 1.0, dtype, s);
}
array arange(double start, double stop, StreamOrDevice s) {
  return arange(start, stop, 1.0, float32, s);
}
array arange(double stop, Dtype dtype, StreamOrDevice s) {
  return arange(0.0, stop, 1.0, dtype, s);
}
array arange(double stop, StreamOrDevice s) { return arange(0.0, stop, 1.0, float32, s); }
array arange(int start, int stop, int step, StreamOrDevice s) {
  // Going through double loses nothing, since it represents every 32-bit int exactly.
  return arange(static_cast<double>(start), static_cast<double>(stop), static_cast<double>(step),
                int32, s);
}
array arange(int start, int stop, StreamOrDevice s) { return arange(start, stop, 1, s); }
array arange(int stop, StreamOrDevice s) { return arange(0, stop, 1, s); }

// --- conversion ------------------------------------------------------------------------------

array astype(array a, Dtype dtype, StreamOrDevice s) {
  // A matching dtype adds no node and returns the same array, so callers that need separate
  // storage must use copy.
  if (a.dtype() == dtype) return a;
  return array(a.shape(), dtype, std::make_shared<detail::AsType>(to_stream(s), dtype), {a});
}

array copy(array a, StreamOrDevice s) {
  return array(a.shape(), a.dtype(), std::make_shared<detail::Copy>(to_stream(s)), {a});
}

array contiguous(const array& a, bool allow_col_major, StreamOrDevice s) {
  // A node is added even if the input turns out to be contiguous, because the strides of an array
  // not yet evaluated are still unknown.
  return array(a.shape(), a.dtype(),
               std::make_shared<detail::Contiguous>(to_stream(s), allow_col_major), {a});
}

// --- shape -----------------------------------------------------------------------------------

Shape broadcast_shapes(const Shape& a, const Shape& b) {
  const Shape& big = a.size() >= b.size() ? a : b;
  const Shape& small = a.size() >= b.size() ? b : a;
  Shape out = big;
  // Shapes are aligned from the right, and the leading dimensions of the longer one pass through
  // unchanged: (5,1,3) with (4,1) gives (5,4,3).
  size_t diff = big.size() - small.size();
  for (size_t i = 0; i < small.size(); ++i) {
    int32_t x = big[i + diff], y = small[i];
    // A size of 1 yields to the other size even when that is 0, so broadcasting against an empty
    // array gives an empty shape and no error.
    if (x == y || y == 1) {
      out[i + diff] = x;
    } else if (x == 1) {
      out[i + diff] = y;
    } else {
      fail("broadcast_shapes",
           "Shapes " + shape_text(a) + " and " + shape_text(b) + " cannot be broadcast.");
    }
  }
  return out;
}

array reshape(const array& a, Shape shape, StreamOrDevice s) {
  int infer = -1;
  size_t known = 1;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == -1) {
      if (infer >= 0) fail("reshape", "Reshape can only infer one dimension.");
      infer = static_cast<int>(i);
    } else if (shape[i] < 0) {
      fail("reshape", "Negative dimensions are not allowed.");
    } else {
      known *= static_cast<size_t>(shape[i]);
    }
  }
  if (infer >= 0) {
    // A zero among the known sizes would fit any inferred size, so it is refused, and testing it
    // first avoids the division by zero. Size 12 into (-1,4) gives 3, while 10 into (-1,4) fails.
    if (known == 0 || a.size() % known != 0) {
      fail("reshape", "Cannot infer the shape of an array of size " + std::to_string(a.size()) +
                          " into shape " + shape_text(shape) + ".");
    }
    shape[infer] = static_cast<int32_t>(a.size() / known);
    known = a.size();
  }
  if (known != a.size()) {
    fail("reshape", "Cannot reshape array of size " + std::to_string(a.size()) + " into shape " +
                        shape_text(shape) + ".");
  }
  if (shape == a.shape()) return a;
  // A reshape of a reshape not yet run is one reshape of the first one's input: the same
  // elements in the same order, one node fewer.
  if (a.has_primitive() && a.status() == array::Status::unscheduled && !a.is_tracer() &&
      dynamic_cast<const detail::Reshape*>(&a.primitive()) != nullptr) {
    // The shape has been checked and any -1 resolved by now, and both arrays have the same size,
    // so the inner call accepts it. It may also find that the original shape is restored and
    // return that input itself.
    return reshape(a.inputs()[0], std::move(shape), s);
  }
  return array(std::move(shape), a.dtype(), std::make_shared<detail::Reshape>(to_stream(s)), {a});
}

array flatten(const array& a, int start_axis, int end_axis, StreamOrDevice s) {
  int nd = a.ndim();
  // A scalar has no axis to normalise, so it is handled first and becomes one dimension of size 1.
  if (nd == 0) return reshape(a, {1}, s);
  int st = norm_axis(start_axis, nd, "flatten");
  int en = norm_axis(end_axis, nd, "flatten");
  if (st > en) fail("flatten", "start_axis must not come after end_axis.");
  // The dimensions before and after the range are kept and those inside, both ends included, are
  // multiplied: (2,3,4) from axis 1 to 2 gives (2,12).
  Shape shape(a.shape().begin(), a.shape().begin() + st);
  int64_t n = 1;
  for (int i = st; i <= en; ++i) n *= a.shape(i);
  shape.push_back(static_cast<int32_t>(n));
  shape.insert(shape.end(), a.shape().begin() + en + 1, a.shape().end());
  return reshape(a, std::move(shape), s);
}

array flatten(const array& a, StreamOrDevice s) { return flatten(a, 0, -1, s); }

array squeeze(const array& a, const std::vector<int>& axes, StreamOrDevice s) {
  std::vector<bool> drop(a.ndim(), false);
  for (int ax : axes) {
    // Axes are normalised before the duplicate test, so 0 and -2 on a two-dimensional array count
    // as the same one.
    int d = norm_axis(ax, a.ndim(), "squeeze");
    if (drop[d]) fail("squeeze", "Received duplicate axes.");
    if (a.shape(d) != 1) fail("squeeze", "Cannot squeeze axis with size != 1.");
    drop[d] = true;
  }
  Shape shape;
  for (int i = 0; i < a.ndim(); ++i) {
    if (!drop[i]) shape.push_back(a.shape(i));
  }
  return reshape(a, std::move(shape), s);
}

array squeeze(const array& a, int axis, StreamOrDevice s) {
  return squeeze(a, std::vector<int>{axis}, s);
}

array squeeze(const array& a, StreamOrDevice s) {
  std::vector<int> axes;
  for (int i = 0; i < a.ndim(); ++i) {
    if (a.shape(i) == 1) axes.push_back(i);
  }
  return squeeze(a, axes, s);
}

array expand_dims(const array& a, const std::vector<int>& axes, StreamOrDevice s) {
  // The axes name positions in the result, so they are checked against its rank: (3,4) with axes
  // {0,-1} gives (1,3,4,1).
  int out_nd = a.ndim() + static_cast<int>(axes.size());
  std::vector<bool> added(out_nd, false);
  for (int ax : axes) {
    int d = norm_axis(ax, out_nd, "expand_dims");
    if (added[d]) fail("expand_dims", "Received duplicate axes.");
    added[d] = true;
  }
  Shape shape;
  int j = 0;
  // `j` advances only at positions that were not added, so the input's dimensions fill the
  // remaining places in their old order.
  for (int i = 0; i < out_nd; ++i) shape.push_back(added[i] ? 1 : a.shape(j++));
  return reshape(a, std::move(shape), s);
}

array expand_dims(const array& a, int axis, StreamOrDevice s) {
  return expand_dims(a, std::vector<int>{axis}, s);
}

array transpose(const array& a, std::vector<int> axes, StreamOrDevice s) {
  if (static_cast<int>(axes.size()) != a.ndim()) {
    fail("transpose", "Received " + std::to_string(axes.size()) + " axes for array with " +
                          std::to_string(a.ndim()) + " dimensions.");
  }
  std::vector<bool> seen(a.ndim(), false);
  Shape shape;
  for (auto& ax : axes) {
    // The normalised axis is written back, because Transpose::eval_cpu indexes the strides with it
    // and cannot take negative values.
    ax = norm_axis(ax, a.ndim(), "transpose");
    if (seen[ax]) fail("transpose", "Repeat axes not allowed.");
    seen[ax] = true;
    shape.push_back(a.shape(ax));
  }
  bool identity = true;
  for (int i = 0; i < a.ndim(); ++i) identity = identity && axes[i] == i;
  if (identity) return a;
  return array(std::move(shape), a.dtype(),
               std::make_shared<detail::Transpose>(to_stream(s), std::move(axes)), {a});
}

array transpose(const array& a, StreamOrDevice s) {
  std::vector<int> axes(a.ndim());
  // Filling through reverse iterators gives n-1, ..., 1, 0, which reverses the dimensions.
  std::iota(axes.rbegin(), axes.rend(), 0);
  return transpose(a, std::move(axes), s);
}

array swapaxes(const array& a, int axis1, int axis2, StreamOrDevice s) {
  int x = norm_axis(axis1, a.ndim(), "swapaxes");
  int y = norm_axis(axis2, a.ndim(), "swapaxes");
  std::vector<int> axes(a.ndim());
  std::iota(axes.begin(), axes.end(), 0);
  std::swap(axes[x], axes[y]);
  return transpose(a, std::move(axes), s);
}

array broadcast_to(const array& a, const Shape& shape, StreamOrDevice s) {
  if (a.shape() == shape) return a;
  bool ok = shape.size() >= a.shape().size();
  for (size_t i = 0; ok && i < a.shape().size(); ++i) {
    // Only the input may stretch. Unlike in broadcast_shapes, a 1 in the target does not give way
    // to a larger input size.
    int32_t from = a.shape()[i], to = shape[i + shape.size() - a.shape().size()];
    ok = from == to || from == 1;
  }
  if (!ok) {
    fail("broadcast_to", "Cannot broadcast array of shape " + shape_text(a.shape()) +
                             " into shape " + shape_text(shape) + ".");
  }
  return array(shape, a.dtype(), std::make_shared<detail::Broadcast>(to_stream(s)), {a});
}

array slice(const array& a, Shape start, Shape stop, Shape strides, StreamOrDevice s) {
  const int nd = a.ndim();
  if (static_cast<int>(start.size()) != nd || static_cast<int>(stop.size()) != nd ||
      static_cast<int>(strides.size()) != nd) {
    fail("slice", "Invalid number of indices or strides for array with dimension " +
                      std::to_string(nd) + ".");
  }
  Shape shape(nd);
  bool identity = true;
  for (int i = 0; i < nd; ++i) {
    int64_t n = a.shape(i), st = strides[i];
    if (st == 0) fail("slice", "Slice step cannot be zero.");
    int64_t b = start[i], e = stop[i];
    // Negative bounds count from the end and are shifted once; what is still out of range is
    // clamped below instead of raising an error.
    if (b < 0) b += n;
    if (e < 0) e += n;
    int64_t len;
    if (st > 0) {
      b = std::clamp<int64_t>(b, 0, n);
      e = std::clamp<int64_t>(e, 0, n);
      // Rounds up so that a partial last step counts: 1 to 8 by 3 gives (7 + 2) / 3 = 3, the
      // elements 1, 4 and 7.
      len = e > b ? (e - b + st - 1) / st : 0;
    } else {
      // Going backwards the range is -1 to n - 1, where -1 means past the first element. A passed
      // -1 has already become n - 1, so reaching element 0 takes a stop below -n: with n = 5, from
      // 4 to -6 by -2 reads 4, 2, 0.
      b = std::clamp<int64_t>(b, -1, n - 1);
      e = std::clamp<int64_t>(e, -1, n - 1);
      len = b > e ? (b - e - st - 1) / (-st) : 0;
    }
    // An empty axis starts at 0, so its clamped start adds nothing to the offset computed by
    // Slice::eval_cpu.
    if (len == 0) b = 0;
    start[i] = static_cast<int32_t>(b);
    shape[i] = static_cast<int32_t>(len);
    identity = identity && b == 0 && len == n && st == 1;
  }
  if (identity) return a;
  // The stops are not stored: start, step and the computed shape describe the view completely.
  return array(std::move(shape), a.dtype(),
               std::make_shared<detail::Slice>(to_stream(s), std::move(start), std::move(strides)),
               {a});
}

array slice(const array& a, Shape start, Shape stop, StreamOrDevice s) {
  return slice(a, std::move(start), std::move(stop), Shape(a.ndim(), 1), s);
}

std::vector<array> split(const array& a, const Shape& indices, int axis, StreamOrDevice s) {
  int ax = norm_axis(axis, a.ndim(), "split");
  const int64_t n = a.shape(ax);
  Shape starts;
  std::vector<Shape> shapes;
  int64_t prev = 0;
  // Runs once more than there are indices, with n as the final boundary, so {3,7} on an axis of 10
  // gives the lengths 3, 4 and 3.
  for (size_t i = 0; i <= indices.size(); ++i) {
    int64_t idx = i < indices.size() ? indices[i] : n;
    if (idx < 0) idx += n;
    // The lower bound is the previous boundary, so an index that goes backwards gives an empty
    // piece and never a negative length: {7,3} on 10 gives 7, 0 and 3.
    idx = std::clamp<int64_t>(idx, prev, n);
    Shape sh = a.shape();
    sh[ax] = static_cast<int32_t>(idx - prev);
    starts.push_back(static_cast<int32_t>(prev));
    shapes.push_back(std::move(sh));
    prev = idx;
  }
  std::vector<Dtype> dtypes(shapes.size(), a.dtype());
  return array::make_arrays(std::move(shapes), dtypes,
                            std::make_shared<detail::Split>(to_stream(s), std::move(starts), ax),
                            {a});
}

std::vector<array> split(const array& a, const Shape& indices, StreamOrDevice s) {
  return split(a, indices, 0, s);
}

std::vector<array> split(const array& a, int num_splits, int axis, StreamOrDevice s) {
  int ax = norm_axis(axis, a.ndim(), "split");
  if (num_splits <= 0) fail("split", "Number of splits must be positive.");
  int n = a.shape(ax);
  if (n % num_splits != 0) {
    fail("split", "Array split does not result in sub arrays with equal size.");
  }
  Shape indices;
  // Only the inner boundaries are listed, 3, 6 and 9 for 12 elements in 4 parts; the called
  // overload adds the end itself.
  for (int i = 1; i < num_splits; ++i) indices.push_back(n / num_splits * i);
  return split(a, indices, ax, s);
}

std::vector<array> split(const array& a, int num_splits, StreamOrDevice s) {
  return split(a, num_splits, 0, s);
}

array concatenate(std::vector<array> arrays, int axis, StreamOrDevice s) {
  if (arrays.empty()) fail("concatenate", "No arrays provided for concatenation.");
  const int nd = arrays[0].ndim();
  if (nd == 0) fail("concatenate", "Cannot concatenate scalars.");
  int ax = norm_axis(axis, nd, "concatenate");
  Shape shape = arrays[0].shape();
  Dtype dt = arrays[0].dtype();
  // Summed in 64 bits, so that the limit test below sees the true length and not one that has
  // wrapped.
  int64_t total = 0;
  for (auto& a : arrays) {
    if (a.ndim() != nd)
      fail("concatenate", "All the input arrays must have the same number of dimensions.");
    for (int d = 0; d < nd; ++d) {
      if (d != ax && a.shape(d) != shape[d]) {
        fail("concatenate",
             "All the input array dimensions must match exactly except for the "
             "concatenation axis. However, the provided shapes are " +
                 shape_text(arrays[0].shape()) + " and " + shape_text(a.shape()) + ".");
      }
    }
    total += a.shape(ax);
    // The result takes the type promoted over all inputs. No conversion nodes are added, as
    // Concatenate::eval_cpu converts while it copies.
    dt = promote_types(dt, a.dtype());
  }
  if (total > std::numeric_limits<int32_t>::max()) fail("concatenate", "Result is too large.");
  // A single input passes through without a Concatenate node, after the same checks as the others.
  if (arrays.size() == 1) return astype(arrays[0], dt, s);
  shape[ax] = static_cast<int32_t>(total);
  return array(std::move(shape), dt, std::make_shared<detail::Concatenate>(to_stream(s), ax),
               std::move(arrays));
}

array concatenate(std::vector<array> arrays, StreamOrDevice s) {
  for (auto& a : arrays) a = flatten(a, s);
  return concatenate(std::move(arrays), 0, s);
}

array stack(const std::vector<array>& arrays, int axis, StreamOrDevice s) {
  if (arrays.empty()) fail("stack", "No arrays provided for stacking.");
  for (auto& a : arrays) {
    if (a.shape() != arrays[0].shape()) fail("stack", "All arrays must have the same shape.");
  }
  // The axis is a position in the result, which has one dimension more than the inputs: two arrays
  // of shape (3) stacked on axis -1 give (3,2).
  int ax = norm_axis(axis, arrays[0].ndim() + 1, "stack");
  std::vector<array> ex;
  for (auto& a : arrays) ex.push_back(expand_dims(a, ax, s));
  if (ex.size() == 1) return ex[0];
  return concatenate(std::move(ex), ax, s);
}

array stack(const std::vector<array>& arrays, StreamOrDevice s) { return stack(arrays, 0, s); }

array repeat(const array& arr, int repeats, int axis, StreamOrDevice s) {
  int ax = norm_axis(axis, arr.ndim(), "repeat");
  if (repeats < 0) fail("repeat", "Number of repeats cannot be negative.");
  // Once is the array itself. Zero repeats are allowed and leave an axis of length 0.
  if (repeats == 1) return arr;
  Shape shape = arr.shape();
  int64_t n = static_cast<int64_t>(shape[ax]) * repeats;
  if (n > std::numeric_limits<int32_t>::max()) fail("repeat", "Result is too large.");
  shape[ax] = static_cast<int32_t>(n);
  return array(std::move(shape), arr.dtype(),
               std::make_shared<detail::Repeat>(to_stream(s), repeats, ax), {arr});
}

array repeat(const array& arr, int repeats, StreamOrDevice s) {
  return repeat(flatten(arr, s), repeats, 0, s);
}

array tile(const array& arr, std::vector<int> reps, StreamOrDevice s) {
  for (int r : reps) {
    if (r < 0) fail("tile", "Number of repetitions cannot be negative.");
  }
  int nd = std::max<int>(arr.ndim(), static_cast<int>(reps.size()));
  // The shorter of the shape and the repetitions is filled with leading ones, so the repetitions
  // always apply to the last axes.
  reps.insert(reps.begin(), nd - reps.size(), 1);
  Shape in_shape = arr.shape();
  in_shape.insert(in_shape.begin(), nd - in_shape.size(), 1);
  // [r0, n0, r1, n1, ...] broadcast, then merged pairwise.
  Shape expanded, bshape, out;
  for (int i = 0; i < nd; ++i) {
    expanded.push_back(1);
    expanded.push_back(in_shape[i]);
    bshape.push_back(reps[i]);
    bshape.push_back(in_shape[i]);
    // For shape (3) and reps (2,2) the array is viewed as (1,1,1,3), broadcast to (2,1,2,3) and
    // merged to (2,6).
    out.push_back(reps[i] * in_shape[i]);
  }
  array x = reshape(arr, expanded, s);
  x = broadcast_to(x, bshape, s);
  // The broadcast repeats elements through zero strides, and merging a repeat with its data
  // dimension is not possible in strides, so the elements are written out first.
  return reshape(copy(x, s), out, s);
}

array as_strided(array a, Shape shape, Strides strides, size_t offset, StreamOrDevice s) {
  if (shape.size() != strides.size()) {
    fail("as_strided", "Shape and strides must have the same length.");
  }
  size_t n = detail::shape_size(shape, "as_strided");
  // Every element the view can address must lie inside `a`: a view past it would read memory
  // that other arrays own or that is not there at all.
  if (n > 0) {
    // Finds the lowest and highest element the view can reach: negative spans lower one end,
    // positive ones raise the other. Shape (3,2) with strides (2,-1) and offset 1 has spans 4 and
    // -1, so it reaches from 0 to 5 and needs six elements.
    int64_t lo = static_cast<int64_t>(offset), hi = static_cast<int64_t>(offset);
    for (size_t i = 0; i < shape.size(); ++i) {
      int64_t span;
      if (__builtin_mul_overflow(static_cast<int64_t>(shape[i] - 1), strides[i], &span)) {
        fail("as_strided", "Strides are too large.");
      }
      if (span < 0) {
        lo += span;
      } else {
        hi += span;
      }
    }
    // The offset is compared unsigned first, since one too large for int64 would have changed sign
    // in the casts above. An empty view skips these tests because it reads nothing.
    if (offset > a.size() || lo < 0 || hi >= static_cast<int64_t>(a.size())) {
      fail("as_strided",
           "The view reaches outside the " + std::to_string(a.size()) + " elements of the input.");
    }
  }
  // Strides and offset refer to a's elements in row-major order, so a transposed or stepped input
  // is brought into that order first; a column-major layout is not accepted as it stands.
  array c = contiguous(a, false, s);
  return array(std::move(shape), a.dtype(),
               std::make_shared<detail::AsStrided>(to_stream(s), std::move(strides),
                                                   static_cast<int64_t>(offset)),
               {c});
}

array pad(const array& a, const std::vector<int>& axes, const Shape& low_pad_size,
          const Shape& high_pad_size, const array& pad_value, const std::string& mode,
          StreamOrDevice s) {
  if (mode != "constant") fail("pad", "Only the constant mode is supported, not '" + mode + "'.");
  if (axes.size() != low_pad_size.size() || axes.size() != high_pad_size.size()) {
    fail("pad", "Invalid number of padding sizes passed to pad with axes of size " +
                    std::to_string(axes.size()) + ".");
  }
  if (pad_value.size() != 1) fail("pad", "The padding value must be a scalar.");
  array out = a;
  // The value takes the dtype of `a`, so concatenate has nothing to promote and padding an integer
  // array with a float value keeps it an integer array.
  const array value = astype(reshape(pad_value, {}, s), a.dtype(), s);
  for (size_t i = 0; i < axes.size(); ++i) {
    const int ax = norm_axis(axes[i], a.ndim(), "pad");
    if (low_pad_size[i] < 0 || high_pad_size[i] < 0) {
      fail("pad", "Invalid padding size " + std::to_string(low_pad_size[i]) + ", " +
                      std::to_string(high_pad_size[i]) + " for axis " + std::to_string(ax) + ".");
    }
    std::vector<array> parts;
    // The sides are shaped after the array as padded so far, so later axes also cover the corners:
    // (2,2) padded by 1 all round becomes (4,2) and then, with sides of (4,1), (4,4).
    Shape side = out.shape();
    if (low_pad_size[i] > 0) {
      side[static_cast<size_t>(ax)] = low_pad_size[i];
      parts.push_back(broadcast_to(value, side, s));
    }
    parts.push_back(out);
    if (high_pad_size[i] > 0) {
      side[static_cast<size_t>(ax)] = high_pad_size[i];
      parts.push_back(broadcast_to(value, side, s));
    }
    // An axis with no padding on either side adds no node; if that holds for every axis, the input
    // itself is returned.
    if (parts.size() > 1) out = concatenate(std::move(parts), ax, s);
  }
  return out;
}

array pad(const array& a, const std::vector<std::pair<int, int>>& pad_width, const array& pad_value,
          const std::string& mode, StreamOrDevice s) {
  // Here entry i belongs to axis i, so each dimension needs its pair of low and high sizes, with
  // {0,0} for an axis left as it is.
  if (pad_width.size() != static_cast<size_t>(a.ndim())) {
    fail("pad", "Invalid number of padding sizes passed to pad with an array of " +
                    std::to_string(a.ndim()) + " dimensions.");
  }
  std::vector<int> axes;
  Shape low, high;
  for (size_t i = 0; i < pad_width.size(); ++i) {
    axes.push_back(static_cast<int>(i));
    low.push_back(pad_width[i].first);
    high.push_back(pad_width[i].second);
  }
  return pad(a, axes, low, high, pad_value, mode, s);
}

}  // namespace tensor
