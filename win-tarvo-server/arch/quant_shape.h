// Bit width and group size of a packed weight, read from the shapes of its words and scales,
// since checkpoints may mix them from tensor to tensor.
#pragma once

#include <cstdint>

namespace quon {

struct QuantShape {
  int bits = 0;
  int group_size = 0;
};

// `width` is the unpacked row width when known (the input features of a projection, the
// hidden size of an embedding), else 0; `packed` the words per row, `groups` the scales per
// row. The row width is tried first, then bit widths 1..8 in turn; the first pair with a
// supported bit width and a group of 32, 64 or 128 wins. When none fits, the plain quotients
// are returned for the kernel to judge; shapes that would divide by zero raise
// std::invalid_argument.
QuantShape infer_quant_shape(int64_t width, int64_t packed, int64_t groups);

}  // namespace quon
