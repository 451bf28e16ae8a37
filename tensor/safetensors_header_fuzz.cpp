// Fuzz target: the safetensors header parser and its bounds checks over arbitrary file bytes.
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "tensor/detail/safetensors_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    auto idx = tensor::detail::parse_safetensors(data, size);
    // Whatever passes must describe ranges inside the input.
    for (auto& t : idx.tensors) {
      if (t.begin > t.end || idx.data_start + t.end > size) __builtin_trap();
    }
  } catch (const std::runtime_error&) {
  }
  return 0;
}
