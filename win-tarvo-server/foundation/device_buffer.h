// Host buffers that compute backends hand out: 64-byte aligned, zero-filled, owned by the caller.
#pragma once

#include <cstdint>

namespace quon {

using DeviceBuffer = void*;

// Null for a size of 0; throws std::bad_alloc when the memory cannot be had.
DeviceBuffer device_buffer_new(uint64_t size);
// The first byte; the handle is itself that pointer. Callers test the handle for null first.
void* device_buffer_contents(DeviceBuffer handle);
// A null handle is ignored.
void device_buffer_release(DeviceBuffer handle);

}  // namespace quon
