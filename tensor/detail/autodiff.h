// Helpers shared by the gradient rules of the primitives.
#pragma once

#include <functional>
#include <vector>

#include "tensor/array.h"
#include "tensor/transforms.h"

namespace tensor::detail {

// Sums `g` down to `shape` over the axes broadcasting added or stretched.
array unbroadcast(const array& g, const Shape& shape);

// The cotangents of primals[argnums] through `composed`, a function computing the same outputs
// as a fused primitive from simpler operations.
std::vector<array> vjp_composed(const ArraysFn& composed, const std::vector<array>& primals,
                                const std::vector<array>& cotangents,
                                const std::vector<int>& argnums);

// Zeros for every argnum (inputs that are constants of the operation).
std::vector<array> zero_cotangents(const std::vector<array>& primals,
                                   const std::vector<int>& argnums);

// Arrays that share the buffers of `arrays` but are only computed after `deps` are.
std::vector<array> depends(const std::vector<array>& arrays, const std::vector<array>& deps);

}  // namespace tensor::detail
