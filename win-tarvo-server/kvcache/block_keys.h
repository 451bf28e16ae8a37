// Content keys of token blocks: chained FNV-1a-64 over little-endian bytes, so that equal keys
// mean equal prefixes, plus position-free segment hashes for blending.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quon {

inline constexpr uint64_t kFnvBasis = 0xcbf29ce484222325ull;
inline constexpr uint64_t kFnvPrime = 0x100000001b3ull;
// Segments hash from their own basis, so a segment hash never equals a block key by design.
inline constexpr uint64_t kSegmentBasis = 0x823b78195ce1f4a6ull;

// One block of a token sequence, or one segment (then `key` holds the segment hash).
struct ChunkKey {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t key = 0;
  friend bool operator==(const ChunkKey&, const ChunkKey&) = default;
};

// Continues an FNV-1a-64 state over bytes, or over an integer's bytes low byte first.
uint64_t fnv1a_bytes(uint64_t h, const void* data, uint64_t n);
uint64_t fnv1a_u64(uint64_t h, uint64_t v);
uint64_t fnv1a_u32(uint64_t h, uint32_t v);

// Blocks of `block` tokens (the last may be shorter and is still keyed), each key covering
// every token before its end.
std::vector<ChunkKey> chunk_hash_keys(const std::vector<int32_t>& tokens, uint64_t block,
                                      uint64_t seed);
uint64_t key_with_model(uint64_t key, std::string_view model);
uint64_t segment_hash(const int32_t* tokens, uint64_t count);
uint64_t segment_store_key(uint64_t hash, std::string_view model);
std::vector<ChunkKey> segment_split(const std::vector<int32_t>& tokens,
                                    const std::vector<int32_t>& separator);
uint64_t fnv1a_str(std::string_view text);
uint64_t model_id_hash(std::string_view text);

}  // namespace quon
