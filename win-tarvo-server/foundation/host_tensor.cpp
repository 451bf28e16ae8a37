// Host tensors: construction, moves and typed views.
#include "win-tarvo-server/foundation/host_tensor.h"

#include <limits>
#include <stdexcept>

namespace quon {

// Builds tensors that each own one device buffer sized from a shape and an element type. The
// two-argument constructor computes an overflow-checked byte count and delegates to the one that
// allocates. Moves hand the buffer over and empty the source, so a single tensor releases it. The
// typed views check the element type but take their length from the shape, not from the byte size.
uint64_t dtype_size(DType dtype) {
  switch (dtype) {
    case DType::F32:
      return 4;
    case DType::F16:
    case DType::BF16:
      return 2;
    case DType::Q4_0:
    case DType::Q8_0:
    case DType::Q4_K:
      return 1;
  }
  return 4;
}

uint64_t shape_numel(const std::vector<uint64_t>& shape) {
  if (shape.empty()) return 0;
  uint64_t n = 1;
  for (uint64_t d : shape) {
    // Dividing first detects the overflow before it can wrap: with n and d both 2^40 the limit is
    // 2^24 - 1, so this throws. The zero test guards the division.
    if (d != 0 && n > std::numeric_limits<uint64_t>::max() / d) {
      throw std::length_error("tensor shape overflows 64 bits");
    }
    n *= d;
  }
  return n;
}

namespace {
uint64_t checked_bytes(const std::vector<uint64_t>& shape, DType dtype) {
  const uint64_t n = shape_numel(shape);
  const uint64_t es = dtype_size(dtype);
  if (n > std::numeric_limits<uint64_t>::max() / es) {
    throw std::length_error("tensor byte size overflows 64 bits");
  }
  return n * es;
}
}  // namespace

// shape_in is copied, not moved, because argument evaluation order is unspecified and a move could
// empty it before checked_bytes reads it.
Tensor::Tensor(std::vector<uint64_t> shape_in, DType dtype_in)
    : Tensor(shape_in, dtype_in, checked_bytes(shape_in, dtype_in)) {}

Tensor::Tensor(std::vector<uint64_t> shape_in, DType dtype_in, uint64_t bytes)
    : shape(std::move(shape_in)), dtype(dtype_in), byte_size(bytes) {
  buffer = device_buffer_new(byte_size);
}

Tensor::Tensor(Tensor&& o) noexcept
    : shape(std::move(o.shape)), dtype(o.dtype), buffer(o.buffer), byte_size(o.byte_size) {
  o.shape.clear();
  o.buffer = nullptr;
  o.byte_size = 0;
}

Tensor& Tensor::operator=(Tensor&& o) noexcept {
  // Without this check a self-move would release the buffer it is about to keep.
  if (this == &o) return *this;
  device_buffer_release(buffer);
  shape = std::move(o.shape);
  dtype = o.dtype;
  buffer = o.buffer;
  byte_size = o.byte_size;
  o.shape.clear();
  o.buffer = nullptr;
  o.byte_size = 0;
  return *this;
}

// Moved-from and default-constructed tensors pass nullptr here.
Tensor::~Tensor() { device_buffer_release(buffer); }

void* Tensor::data_ptr() { return buffer ? device_buffer_contents(buffer) : nullptr; }
const void* Tensor::data_ptr() const { return buffer ? device_buffer_contents(buffer) : nullptr; }

uint64_t Tensor::numel() const { return shape_numel(shape); }

std::span<float> Tensor::as_f32() {
  if (dtype != DType::F32) throw std::runtime_error("dtype is not F32");
  return {static_cast<float*>(data_ptr()), static_cast<size_t>(numel())};
}

std::span<uint16_t> Tensor::as_f16() {
  if (dtype != DType::F16 && dtype != DType::BF16) {
    throw std::runtime_error("dtype is not F16/BF16");
  }
  return {static_cast<uint16_t*>(data_ptr()), static_cast<size_t>(numel())};
}

}  // namespace quon
