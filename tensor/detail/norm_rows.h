// One row of the fused norms, normalised in place and rounded to the output dtype at each step:
// per element n = round((x - mean) * inv), then round(n * w) where w is given, then
// round(n + b) where b is given. normalize_row_scalar is the reference, one element at a time;
// normalize_row_vec gives the same bits eight elements at a time (the same operations per
// element and the roundings of f32_rows.h), its tail as the reference.
#pragma once

#include "tensor/dtype.h"

namespace tensor::detail {

void normalize_row_scalar(float* row, int D, float mean, float inv, const float* w, const float* b,
                          Dtype odt);
void normalize_row_vec(float* row, int D, float mean, float inv, const float* w, const float* b,
                       Dtype odt);

}  // namespace tensor::detail
