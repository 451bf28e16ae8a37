// The host-only compute switch.
#include "win-tarvo-server/backend/host_compute.h"

#include <cstdlib>

#include "tensor/device.h"

namespace quon {

bool host_only_compute() {
  static const bool host_only = std::getenv("QETA_CALIB_CPU") != nullptr ||
                                !::tensor::is_available(::tensor::Device(::tensor::Device::gpu));
  return host_only;
}

}  // namespace quon
