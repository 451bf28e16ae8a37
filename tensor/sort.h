// Sorting and selection along an axis (the flattened array without one). Sorts are stable and
// put NaN last; -0.0 and 0.0 compare equal.
#pragma once

#include "tensor/array.h"
#include "tensor/device.h"

namespace tensor {

array sort(const array& a, int axis, StreamOrDevice s = {});
array sort(const array& a, StreamOrDevice s = {});
// uint32 positions that sort the axis; equal elements keep their order.
array argsort(const array& a, int axis, StreamOrDevice s = {});
array argsort(const array& a, StreamOrDevice s = {});

// Element kth (negative counts from the end) in its sorted place, nothing larger before it and
// nothing smaller after it. These give the stably sorted order, which meets that contract.
array partition(const array& a, int kth, int axis, StreamOrDevice s = {});
array partition(const array& a, int kth, StreamOrDevice s = {});
array argpartition(const array& a, int kth, int axis, StreamOrDevice s = {});
array argpartition(const array& a, int kth, StreamOrDevice s = {});

// The k largest elements along axis, in ascending order.
array topk(const array& a, int k, int axis, StreamOrDevice s = {});
array topk(const array& a, int k, StreamOrDevice s = {});

}  // namespace tensor
