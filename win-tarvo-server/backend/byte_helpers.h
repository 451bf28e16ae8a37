// Deterministic synthetic block contents and a byte-for-byte comparison, for the attention-state
// cache's self-checks.
#pragma once

#include <cstdint>
#include <vector>

namespace quon {

struct ByteDiff {
  bool identical = false;
  uint64_t size_a = 0;
  uint64_t size_b = 0;
  uint64_t first_diff = 0;  // the common length when only the lengths differ
  uint64_t diff_count = 0;  // within the common prefix
  int32_t byte_a = -1;
  int32_t byte_b = -1;
};

// Byte i is the low byte of the (i + 1)-th splitmix64 output from state `seed`; a shorter
// result is a prefix of a longer one. Throws std::length_error above the largest int64.
std::vector<uint8_t> kv_block_bytes(uint64_t seed, uint64_t n);
ByteDiff byte_differential(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

}  // namespace quon
