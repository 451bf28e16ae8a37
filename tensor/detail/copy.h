// Strided element copies with dtype conversion: the kernel behind astype, copy, contiguous,
// concatenate and every op that writes a fresh buffer from views.
#pragma once

#include <cstdint>

#include "tensor/array.h"

namespace tensor::detail {

// Copies `shape` elements from src (element strides sstr) to dst (element strides dstr),
// converting dtypes. Pointers address the first element of each view.
void copy_strided(const void* src, Dtype sdt, const Strides& sstr, void* dst, Dtype ddt,
                  const Strides& dstr, const Shape& shape);

// Copies an evaluated array into `dst` at element strides `dstr` (dtype of dst given).
void copy_array(const array& src, void* dst, Dtype ddt, const Strides& dstr);

// Gives `out` a fresh row-major buffer holding `in` converted to out.dtype().
void copy_to_fresh(const array& in, array& out);

}  // namespace tensor::detail
