// The packed quantised product that the linear layers hand 1-bit weights (and 2-bit weights of
// ternary models) to.
#pragma once

#include <optional>

#include "tensor/tensor.h"

namespace quon {

// x . dequantize(w)^T over packed rows of w, shape [..., rows of w]. Affine weights of 1 to 8
// bits go to the framework's quantised product; the ternary 2-bit layout has no CPU kernel
// here and raises an error instead of guessing its packing.
::tensor::array qmm_packed(const ::tensor::array& x, const ::tensor::array& w,
                           const ::tensor::array& scales,
                           const std::optional<::tensor::array>& biases, int group_size, int bits,
                           bool ternary);

}  // namespace quon
