// QETA_USE_METAL is read on every call: the switch sits outside the hot loops, and a variable set
// after start-up still counts.
#include "win-tarvo-server/backend/qmm_switch.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "tensor/tensor.h"
#include "win-tarvo-server/backend/gpu_probe.h"
#include "win-tarvo-server/backend/host_compute.h"
#include "win-tarvo-server/backend/qmm_packed.h"
#include "win-tarvo-server/backend/vk_offload.h"

namespace quon {
namespace {
std::atomic<bool> g_use_metal{false};
}  // namespace

void qmm_set_use_metal(bool on) { g_use_metal.store(on); }

bool qmm_use_metal() {
  if (host_only_compute()) return false;
  if (gpu_around_cpu_qmm()) return false;
  const char* env = std::getenv("QETA_USE_METAL");
  if (env != nullptr && *env != '\0' && std::strcmp(env, "0") != 0) return true;
  return g_use_metal.load();
}

bool int8_activations_requested() {
  const char* env = std::getenv("QETA_INT8_ACTIVATIONS");
  return env != nullptr && *env != '\0' && std::strcmp(env, "0") != 0;
}

const char* products_setting() { return int8_activations_requested() ? "int8" : "exact"; }

void device_startup() {
  ::tensor::disable_compile();
  // Before the model loads: every product of the process takes one setting, so the batch
  // invariance of the forwards holds within it.
  ::tensor::set_qmm_int8_activations(int8_activations_requested());
  vulkan_register();
}

std::string device_banner() {
  const std::string report = describe_gpus();
  std::string text = "device:  CPU (MLX CPU backend, AVX2/FMA)";
  if (!report.empty()) text += "\n  " + report;
  return text;
}

}  // namespace quon
