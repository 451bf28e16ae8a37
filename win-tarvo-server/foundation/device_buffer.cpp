// Aligned host buffers for host tensors.
#include "win-tarvo-server/foundation/device_buffer.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace quon {

namespace {
constexpr uint64_t kAlign = 64;
}

DeviceBuffer device_buffer_new(uint64_t size) {
  if (size == 0) return nullptr;
  // Keeps size + 63 in the rounding below from wrapping to a small number; a size of 65 becomes
  // 128.
  if (size > std::numeric_limits<uint64_t>::max() - kAlign) throw std::bad_alloc();
  // aligned_alloc wants a multiple of the alignment.
  const uint64_t rounded = (size + kAlign - 1) / kAlign * kAlign;
  // Matters where size_t is narrower than 64 bits and the cast would cut the size short.
  if (rounded > std::numeric_limits<size_t>::max()) throw std::bad_alloc();
  void* p = std::aligned_alloc(kAlign, static_cast<size_t>(rounded));
  if (p == nullptr) throw std::bad_alloc();
  // Clears the padding after the requested size too.
  std::memset(p, 0, static_cast<size_t>(rounded));
  return p;
}

void* device_buffer_contents(DeviceBuffer handle) { return handle; }

// free is the proper counterpart of aligned_alloc and accepts null.
void device_buffer_release(DeviceBuffer handle) { std::free(handle); }

}  // namespace quon
