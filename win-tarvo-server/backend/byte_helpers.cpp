/*
 * Fills a vector with repeatable pseudo-random bytes from a seed, and compares two byte vectors
 * over their common prefix and then by length. Neither function keeps state between calls, so
 * equal arguments give equal results.
 */
#include "win-tarvo-server/backend/byte_helpers.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace quon {

std::vector<uint8_t> kv_block_bytes(uint64_t seed, uint64_t n) {
  if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    throw std::length_error("kv_block_bytes: length too large");
  std::vector<uint8_t> out(n);
  uint64_t state = seed;
  for (uint64_t i = 0; i < n; ++i) {
    state += 0x9e3779b97f4a7c15ull;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    out[i] = static_cast<uint8_t>(z ^ (z >> 31));
  }
  return out;
}

ByteDiff byte_differential(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  ByteDiff d;
  d.size_a = a.size();
  d.size_b = b.size();
  const uint64_t common = std::min(a.size(), b.size());
  for (uint64_t i = 0; i < common; ++i) {
    if (a[i] == b[i]) continue;
    if (d.diff_count == 0) {
      d.first_diff = i;
      d.byte_a = a[i];
      d.byte_b = b[i];
    }
    ++d.diff_count;
  }
  if (d.diff_count > 0) {
    d.identical = false;
  } else if (a.size() == b.size()) {
    d.identical = true;
  } else {
    // One vector is a prefix of the other, so identical stays false with diff_count 0. Lengths 3
    // and 5 give first_diff 3, and both bytes stay -1.
    d.first_diff = common;
  }
  return d;
}

}  // namespace quon
