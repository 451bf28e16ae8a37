// Packed quantised product: the CPU path over the framework's affine kernels.
#include "win-tarvo-server/backend/qmm_packed.h"

#include <stdexcept>
#include <string>

namespace quon {

::tensor::array qmm_packed(const ::tensor::array& x, const ::tensor::array& w,
                           const ::tensor::array& scales,
                           const std::optional<::tensor::array>& biases, int group_size, int bits,
                           bool ternary) {
  if (ternary) {
    throw std::runtime_error(
        "qmm_packed: no CPU kernel for ternary weights (bits=" + std::to_string(bits) + ")");
  }
  return ::tensor::quantized_matmul(x, w, scales, biases, /*transpose=*/true, group_size, bits,
                                    "affine");
}

}  // namespace quon
