/*
 * Checks the life of a host buffer from allocation through access to release, along with the sizes
 * that yield no buffer: 0 gives null, and sizes near the 64-bit maximum throw.
 */
#include "win-tarvo-server/foundation/device_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <new>

namespace quon {
namespace {

TEST(DeviceBuffer, ZeroBytesIsNoBufferAndReleasingNoneDoesNothing) {
  EXPECT_EQ(device_buffer_new(0), nullptr);
  device_buffer_release(nullptr);
}

TEST(DeviceBuffer, BlocksAreAlignedZeroFilledAndTheirOwnContents) {
  // Sizes on both sides of the 64-byte alignment, where the rounding changes, and one beyond 4096.
  for (std::uint64_t size : {1ull, 63ull, 64ull, 65ull, 4097ull}) {
    DeviceBuffer b = device_buffer_new(size);
    ASSERT_NE(b, nullptr) << size;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b) % 64, 0u) << size;
    EXPECT_EQ(device_buffer_contents(b), b) << size;
    const auto* bytes = static_cast<const unsigned char*>(device_buffer_contents(b));
    std::uint64_t nonzero = 0;
    for (std::uint64_t i = 0; i < size; ++i) nonzero += bytes[i] != 0;
    EXPECT_EQ(nonzero, 0u) << size;
    device_buffer_release(b);
  }
}

TEST(DeviceBuffer, ASizeNoAllocationCanHoldIsTheOutOfMemoryException) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // max - 63 is the smallest size the overflow guard refuses, so these are the two ends of its
  // range.
  for (std::uint64_t size : {max, max - 63}) {
    EXPECT_THROW(device_buffer_new(size), std::bad_alloc) << size;
  }
}

}  // namespace
}  // namespace quon
