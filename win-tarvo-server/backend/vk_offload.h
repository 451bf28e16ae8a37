// The optional Vulkan offload of large 4-bit products: installed at start-up only when QETA_VULKAN
// asks for it; it reports its own outcome on the error stream and never fails the server.
#pragma once

namespace quon {

void vulkan_register();

}  // namespace quon
