// The periodic evaluation at layer boundaries that keeps a long forward's lazy graph from growing
// without bound; it counts in the evaluation accounting.
#pragma once

#include <cstdint>

#include "tensor/tensor.h"

namespace quon {

// Starts an asynchronous evaluation of `hidden` after every interval-th layer but the last.
void eval_layer_boundary(::tensor::array& hidden, int32_t layer, int32_t num_layers);

}  // namespace quon
