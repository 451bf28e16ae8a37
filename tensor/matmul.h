// Dense matrix products: matmul (batched, broadcasting), addmm and the gathered gather_mm.
// Each output row is bit-identical whatever the number of rows and threads of the call.
#pragma once

#include <optional>

#include "tensor/array.h"
#include "tensor/device.h"

namespace tensor {

// numpy semantics: 1-D operands gain and then lose a unit dimension; batch dims broadcast.
array matmul(const array& a, const array& b, StreamOrDevice s = {});

// alpha * (a . b) + beta * c, with c broadcast to the product's shape.
array addmm(const array& c, const array& a, const array& b, float alpha = 1.0f, float beta = 1.0f,
            StreamOrDevice s = {});

// out[i] = a_batch[lhs[i]] . b_batch[rhs[i]]; absent indices are arange over each batch.
array gather_mm(const array& a, const array& b,
                const std::optional<array>& lhs_indices = std::nullopt,
                const std::optional<array>& rhs_indices = std::nullopt, bool sorted_indices = false,
                StreamOrDevice s = {});

}  // namespace tensor
