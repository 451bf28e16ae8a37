// The host-only compute switch.
#include "win-tarvo-server/backend/host_compute.h"

#include <atomic>
#include <cstdlib>

#include "tensor/device.h"

namespace quon {

namespace {
// Decides whether arrays stay on the host CPU: an override is read at every call, ahead of the
// verdict cached once.
std::atomic<int> g_override{-1};
}  // namespace

bool host_only_compute() {
  const int forced = g_override.load();
  if (forced >= 0) return forced == 1;
  static const bool host_only = std::getenv("QETA_CALIB_CPU") != nullptr ||
                                !::tensor::is_available(::tensor::Device(::tensor::Device::gpu));
  return host_only;
}

namespace detail {
// Negatives collapse to -1, other nonzero values to 1.
void set_host_only_override(int verdict) { g_override.store(verdict < 0 ? -1 : verdict != 0); }
}  // namespace detail

}  // namespace quon
