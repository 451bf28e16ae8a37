#include "win-tarvo-server/backend/gpu_probe.h"

namespace quon {

std::vector<std::string> gpu_lib_names(std::string_view kind) {
  if (kind == "vulkan") return {"libvulkan.so.1"};
  if (kind == "cuda") return {"libcuda.so.1", "libcuda.so"};
  if (kind == "hip") return {"libamdhip64.so.6", "libamdhip64.so"};
  return {};
}

}  // namespace quon
