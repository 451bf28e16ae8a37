// Creation, conversion and shape operations. Every op checks its arguments at once and
// returns an unevaluated array; views (slice, transpose, broadcast, reshape when the strides
// allow, as_strided, split) share their input's buffer, the others write fresh buffers.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tensor/array.h"
#include "tensor/device.h"

namespace tensor {

// --- creation ---
array zeros(const Shape& shape, Dtype dtype = float32, StreamOrDevice s = {});
array ones(const Shape& shape, Dtype dtype = float32, StreamOrDevice s = {});
array zeros_like(const array& a, StreamOrDevice s = {});
array ones_like(const array& a, StreamOrDevice s = {});
// `vals` is broadcast to `shape`.
array full(Shape shape, array vals, Dtype dtype, StreamOrDevice s = {});
array full(Shape shape, array vals, StreamOrDevice s = {});
template <HostScalar T>
array full(Shape shape, T val, Dtype dtype, StreamOrDevice s = {}) {
  return full(std::move(shape), array(val, dtype), dtype, s);
}
template <HostScalar T>
array full(Shape shape, T val, StreamOrDevice s = {}) {
  return full(std::move(shape), array(val), s);
}

// [start, stop) by step; the floating forms default to float32, the int forms to int32.
array arange(double start, double stop, double step, Dtype dtype, StreamOrDevice s = {});
array arange(double start, double stop, double step, StreamOrDevice s = {});
array arange(double start, double stop, Dtype dtype, StreamOrDevice s = {});
array arange(double start, double stop, StreamOrDevice s = {});
array arange(double stop, Dtype dtype, StreamOrDevice s = {});
array arange(double stop, StreamOrDevice s = {});
array arange(int start, int stop, int step, StreamOrDevice s = {});
array arange(int start, int stop, StreamOrDevice s = {});
array arange(int stop, StreamOrDevice s = {});

// --- conversion and copies ---
array astype(array a, Dtype dtype, StreamOrDevice s = {});
// Always a fresh row-major buffer.
array copy(array a, StreamOrDevice s = {});
// Row-major (or column-major when allowed) data; shares the buffer when it already is.
array contiguous(const array& a, bool allow_col_major = false, StreamOrDevice s = {});

// --- shape ---
Shape broadcast_shapes(const Shape& a, const Shape& b);
array reshape(const array& a, Shape shape, StreamOrDevice s = {});
array flatten(const array& a, int start_axis, int end_axis = -1, StreamOrDevice s = {});
array flatten(const array& a, StreamOrDevice s = {});
array squeeze(const array& a, const std::vector<int>& axes, StreamOrDevice s = {});
array squeeze(const array& a, int axis, StreamOrDevice s = {});
array squeeze(const array& a, StreamOrDevice s = {});
array expand_dims(const array& a, const std::vector<int>& axes, StreamOrDevice s = {});
array expand_dims(const array& a, int axis, StreamOrDevice s = {});
array transpose(const array& a, std::vector<int> axes, StreamOrDevice s = {});
array transpose(const array& a, StreamOrDevice s = {});
array swapaxes(const array& a, int axis1, int axis2, StreamOrDevice s = {});
array broadcast_to(const array& a, const Shape& shape, StreamOrDevice s = {});

// Python slicing per axis: negative bounds count from the end, bounds are clamped.
array slice(const array& a, Shape start, Shape stop, Shape strides, StreamOrDevice s = {});
array slice(const array& a, Shape start, Shape stop, StreamOrDevice s = {});

std::vector<array> split(const array& a, int num_splits, int axis, StreamOrDevice s = {});
std::vector<array> split(const array& a, int num_splits, StreamOrDevice s = {});
std::vector<array> split(const array& a, const Shape& indices, int axis, StreamOrDevice s = {});
std::vector<array> split(const array& a, const Shape& indices, StreamOrDevice s = {});

// Along the sequence axis (axis ndim-2 of arrays with at least 3 dims) two-operand
// concatenation leaves room to grow and later appends in place when the left operand ends
// where the buffer's written part ends. Handles taken earlier never see the appended data.
array concatenate(std::vector<array> arrays, int axis, StreamOrDevice s = {});
// Flattens every array and joins them.
array concatenate(std::vector<array> arrays, StreamOrDevice s = {});
array stack(const std::vector<array>& arrays, int axis, StreamOrDevice s = {});
array stack(const std::vector<array>& arrays, StreamOrDevice s = {});

// Each element `repeats` times along `axis` (or of the flattened array).
array repeat(const array& arr, int repeats, int axis, StreamOrDevice s = {});
array repeat(const array& arr, int repeats, StreamOrDevice s = {});
array tile(const array& arr, std::vector<int> reps, StreamOrDevice s = {});

// A view of the row-major elements of `a` with the given shape, element strides and element
// offset. The view must stay inside the elements of `a`.
array as_strided(array a, Shape shape, Strides strides, size_t offset, StreamOrDevice s = {});

// Widens the listed axes by low_pad_size[i] entries before and high_pad_size[i] after, filled
// with pad_value (a scalar, converted to the dtype of a). Only the "constant" mode exists.
array pad(const array& a, const std::vector<int>& axes, const Shape& low_pad_size,
          const Shape& high_pad_size, const array& pad_value = array(0),
          const std::string& mode = "constant", StreamOrDevice s = {});
// One (low, high) pair per axis, in order.
array pad(const array& a, const std::vector<std::pair<int, int>>& pad_width,
          const array& pad_value = array(0), const std::string& mode = "constant",
          StreamOrDevice s = {});

}  // namespace tensor
