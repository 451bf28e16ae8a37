// Convolutions over channels-last inputs: conv1d [N, L, C], conv2d [N, H, W, C] and conv3d
// [N, D, H, W, C] with weights [C_out, kernel..., C_in / groups]; no bias.
#pragma once

#include <utility>

#include "tensor/array.h"
#include "tensor/device.h"

namespace tensor {

array conv1d(const array& input, const array& weight, int stride = 1, int padding = 0,
             int dilation = 1, int groups = 1, StreamOrDevice s = {});

array conv2d(const array& input, const array& weight, const std::pair<int, int>& stride = {1, 1},
             const std::pair<int, int>& padding = {0, 0},
             const std::pair<int, int>& dilation = {1, 1}, int groups = 1, StreamOrDevice s = {});

array conv3d(const array& input, const array& weight,
             const std::tuple<int, int, int>& stride = {1, 1, 1},
             const std::tuple<int, int, int>& padding = {0, 0, 0},
             const std::tuple<int, int, int>& dilation = {1, 1, 1}, int groups = 1,
             StreamOrDevice s = {});

}  // namespace tensor
