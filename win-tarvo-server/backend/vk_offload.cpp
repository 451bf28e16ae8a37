#include "win-tarvo-server/backend/vk_offload.h"

#include <cstdio>
#include <cstdlib>

namespace quon {

void vulkan_register() {
  const char* vk = std::getenv("QETA_VULKAN");
  if (vk != nullptr && vk[0] == '1') {
    std::fputs("[vulkan] offload requested but not available in this build; host compute only\n",
               stderr);
  }
}

}  // namespace quon
