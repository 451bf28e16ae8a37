// Gathers and scatters by integer index arrays. Negative indices count from the end; indices
// still outside the axis after that are clamped to it, so no index reads or writes past the data.
#pragma once

#include "tensor/array.h"
#include "tensor/device.h"

namespace tensor {

// a.shape[:axis] + indices.shape + a.shape[axis+1:]
array take(const array& a, const array& indices, int axis, StreamOrDevice s = {});
// Indexes the flattened array; the result has the indices' shape.
array take(const array& a, const array& indices, StreamOrDevice s = {});

// out[..., i, ...] = a[..., indices[..., i, ...], ...]; indices broadcast with a except along axis.
array take_along_axis(const array& a, const array& indices, int axis, StreamOrDevice s = {});
// A copy of a with values (broadcast to the indices) written at the indices along axis; where
// an index repeats, the last write wins.
array put_along_axis(const array& a, const array& indices, const array& values, int axis,
                     StreamOrDevice s = {});

// a with updates written (scatter) or added (scatter_add) at indices along axis. updates has
// shape indices.shape + a.shape with a.shape[axis] = 1 (or that dim left out).
array scatter(const array& a, const array& indices, const array& updates, int axis = 0,
              StreamOrDevice s = {});
array scatter_add(const array& a, const array& indices, const array& updates, int axis = 0,
                  StreamOrDevice s = {});

}  // namespace tensor
