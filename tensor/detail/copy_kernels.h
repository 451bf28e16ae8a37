// The typed strided-copy kernels. Each source type's kernels (one per destination type) are
// instantiated in one of the copy_from_*.cpp files, so the 196 (source, destination) pairs
// compile in parallel instead of in one very long translation unit.
#pragma once

#include <cstdint>
#include <vector>

#include "tensor/array.h"

namespace tensor::detail {

// A copy's dimensions after size-1 dimensions are dropped and neighbours that are contiguous in
// both views are merged; never empty.
struct CopyLayout {
  std::vector<int64_t> shape;
  Strides s;
  Strides d;
};

// Copies from `src` (host type In) into `dst` of dtype `ddt` over the layout. Instantiated for
// every dtype's host type.
template <typename In>
void copy_from(const In* src, void* dst, Dtype ddt, const CopyLayout& l);

}  // namespace tensor::detail
