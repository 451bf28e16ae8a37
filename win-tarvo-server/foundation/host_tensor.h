// Plain host tensors (shape, element type, one zero-filled 64-byte-aligned buffer) for the
// stand-alone weight readers and the protobuf checkpoint.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "win-tarvo-server/foundation/device_buffer.h"

namespace quon {

enum class DType : uint8_t { F32 = 0, F16 = 1, BF16 = 2, Q4_0 = 3, Q8_0 = 4, Q4_K = 5 };

// Bytes per element; the quantised types count one byte per element here.
uint64_t dtype_size(DType dtype);

class Tensor {
 public:
  Tensor() = default;
  // Throws std::bad_alloc when the buffer cannot be had, and std::length_error when the shape's
  // element count or byte size does not fit in 64 bits.
  Tensor(std::vector<uint64_t> shape, DType dtype);
  // Allocates exactly `byte_size` bytes (for types whose storage is not one size per element).
  Tensor(std::vector<uint64_t> shape, DType dtype, uint64_t byte_size);
  Tensor(const Tensor&) = delete;
  Tensor& operator=(const Tensor&) = delete;
  Tensor(Tensor&& other) noexcept;
  Tensor& operator=(Tensor&& other) noexcept;
  ~Tensor();

  void* data_ptr();
  const void* data_ptr() const;
  uint64_t numel() const;
  uint64_t nbytes() const { return byte_size; }
  std::span<float> as_f32();
  std::span<uint16_t> as_f16();

  std::vector<uint64_t> shape;
  DType dtype = DType::F32;
  DeviceBuffer buffer = nullptr;
  uint64_t byte_size = 0;
};

// Product of the dimensions (0 for an empty shape); std::length_error on overflow.
uint64_t shape_numel(const std::vector<uint64_t>& shape);

}  // namespace quon
