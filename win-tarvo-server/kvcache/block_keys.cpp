/*
 * Turns tokens into 64-bit FNV-1a keys. chunk_hash_keys chains fixed-size blocks, so a key stands
 * for the whole prefix up to its end, while segment_split cuts at separators and hashes each piece
 * by itself, wherever it stands. key_with_model then ties either kind to a model. Changing the
 * byte order, a basis or the chaining changes the keys, and entries stored under old ones are no
 * longer found.
 */
#include "win-tarvo-server/kvcache/block_keys.h"

#include <algorithm>

namespace quon {

uint64_t fnv1a_bytes(uint64_t h, const void* data, uint64_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (uint64_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= kFnvPrime;
  }
  return h;
}

uint64_t fnv1a_u64(uint64_t h, uint64_t v) {
  for (int i = 0; i < 8; ++i) {
    h ^= (v >> (8 * i)) & 0xff;
    h *= kFnvPrime;
  }
  return h;
}

uint64_t fnv1a_u32(uint64_t h, uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    h ^= (v >> (8 * i)) & 0xff;
    h *= kFnvPrime;
  }
  return h;
}

std::vector<ChunkKey> chunk_hash_keys(const std::vector<int32_t>& tokens, uint64_t block,
                                      uint64_t seed) {
  std::vector<ChunkKey> out;
  if (block == 0 || tokens.empty()) return out;
  const uint64_t n = tokens.size();
  out.reserve((n + block - 1) / block);
  uint64_t prev = seed;
  for (uint64_t start = 0;; start += block) {
    uint64_t end = std::min(start + block, n);
    // Starting from the previous key carries a change in token 0 into the keys of later blocks
    // too.
    uint64_t h = fnv1a_u64(kFnvBasis, prev);
    for (uint64_t i = start; i < end; ++i) h = fnv1a_u32(h, static_cast<uint32_t>(tokens[i]));
    out.push_back({start, end, h});
    prev = h;
    // Ends without an empty tail: 10 tokens in blocks of 4 give 0..4, 4..8 and 8..10, while 8
    // tokens stop after 4..8.
    if (start + block >= n) break;
  }
  return out;
}

uint64_t key_with_model(uint64_t key, std::string_view model) {
  return fnv1a_bytes(fnv1a_u64(kFnvBasis, key), model.data(), model.size());
}

uint64_t segment_hash(const int32_t* tokens, uint64_t count) {
  uint64_t h = kSegmentBasis;
  for (uint64_t i = 0; i < count; ++i) h = fnv1a_u32(h, static_cast<uint32_t>(tokens[i]));
  return h;
}

uint64_t segment_store_key(uint64_t hash, std::string_view model) {
  return key_with_model(hash, model);
}

std::vector<ChunkKey> segment_split(const std::vector<int32_t>& tokens,
                                    const std::vector<int32_t>& separator) {
  std::vector<ChunkKey> out;
  if (tokens.empty()) return out;
  const uint64_t n = tokens.size();
  const uint64_t l = separator.size();
  std::vector<uint64_t> bounds{0};
  if (l > 0 && n >= l + 1) {
    // Starts at 1, since a separator at the very front would cut an empty segment. A match opens
    // the next segment and is skipped whole, so matches do not overlap: separator 9,9 in 5,9,9,9,7
    // gives 0..1 and 1..5.
    for (uint64_t c = 1; c + l <= n;) {
      if (std::equal(separator.begin(), separator.end(), tokens.begin() + c)) {
        bounds.push_back(c);
        c += l;
      } else {
        ++c;
      }
    }
  }
  for (size_t i = 0; i < bounds.size(); ++i) {
    uint64_t start = bounds[i];
    uint64_t end = i + 1 < bounds.size() ? bounds[i + 1] : n;
    out.push_back({start, end, segment_hash(tokens.data() + start, end - start)});
  }
  return out;
}

uint64_t fnv1a_str(std::string_view text) {
  return fnv1a_bytes(kFnvBasis, text.data(), text.size());
}

uint64_t model_id_hash(std::string_view text) { return fnv1a_str(text); }

}  // namespace quon
