// The gated delta rule written with plain array operations: the reference the CPU kernel is
// checked against.
#pragma once

#include <vector>

#include "tensor/tensor.h"

namespace quon::qwen35 {

// q, k [1, T, Hk, Dk], v [1, T, Hv, Dv], g, beta [1, T, Hv], state [1, Hv, Dv, Dk], in their own
// element types; returns (y [1, T, Hv, Dv], new state [1, Hv, Dv, Dk]). Builds nodes only.
std::vector<::tensor::array> gated_delta_step_ops(
    const ::tensor::array& q, const ::tensor::array& k, const ::tensor::array& v,
    const ::tensor::array& g, const ::tensor::array& beta, const ::tensor::array& state, int T,
    int Dk, int Dv, int Hk, int Hv);

}  // namespace quon::qwen35
