/*
 * Hands out a fixed number of blocks by key and decides which one to reuse when none is free.
 * acquire looks the key up in index_, then tries the free list, then evicts the least recently
 * used block without references. release only lowers the count, so a block stays indexed and can
 * be hit again until it is evicted. The tick counter, raised by acquire and release, supplies the
 * order of use.
 */
#include "win-tarvo-server/kvcache/arena/block_pool.h"

#include <stdexcept>

namespace quon {

BlockPool::BlockPool(int capacity) : capacity_(capacity) {
  if (capacity < 0) throw std::length_error("BlockPool: negative capacity");
  blocks_.resize(static_cast<size_t>(capacity));
  free_.reserve(static_cast<size_t>(capacity));
  // Pushed in descending order because acquire pops from the back: block 0 is handed out first.
  for (int i = capacity - 1; i >= 0; --i) free_.push_back(i);
}

AcquireResult BlockPool::acquire(uint64_t key) {
  ++tick_;
  auto it = index_.find(key);
  if (it != index_.end()) {
    Block& b = blocks_[it->second];
    ++b.refs;
    b.last_use = tick_;
    return {it->second, true, 0};
  }
  int32_t bi;
  uint64_t evicted = 0;
  if (!free_.empty()) {
    bi = free_.back();
    free_.pop_back();
  } else {
    bi = evict_lru();
    if (bi < 0) return {-1, false, 0};
    // evict_lru removed only the index entry, so the block still holds its old key until the
    // assignment below overwrites it.
    evicted = blocks_[bi].key;
  }
  blocks_[bi] = {key, 1, tick_};
  index_[key] = bi;
  return {bi, false, evicted};
}

void BlockPool::release(uint64_t key) {
  ++tick_;
  auto it = index_.find(key);
  if (it == index_.end()) return;
  Block& b = blocks_[it->second];
  if (b.refs > 0) --b.refs;
  b.last_use = tick_;
}

bool BlockPool::contains(uint64_t key) const { return index_.count(key) > 0; }

int32_t BlockPool::refs(uint64_t key) const {
  auto it = index_.find(key);
  return it == index_.end() ? 0 : blocks_[it->second].refs;
}

uint64_t BlockPool::referenced_blocks() const {
  uint64_t n = 0;
  for (const Block& b : blocks_) n += b.refs > 0;
  return n;
}

int BlockPool::evict_lru() {
  if (capacity_ <= 0) return -1;
  int best = -1;
  for (int i = 0; i < capacity_; ++i) {
    const Block& b = blocks_[i];
    if (b.refs != 0) continue;
    auto it = index_.find(b.key);
    // A free block also has zero references, but no index entry leads to it. Comparing the slot
    // number matters too: a cleared block carries key 0, which may be indexed at another block.
    if (it == index_.end() || it->second != i) continue;
    if (best < 0 || b.last_use < blocks_[best].last_use) best = i;
  }
  if (best < 0) return -1;
  index_.erase(blocks_[best].key);
  return best;
}

std::optional<uint64_t> BlockPool::shed_lru() {
  int b = evict_lru();
  if (b < 0) return std::nullopt;
  uint64_t key = blocks_[b].key;
  blocks_[b] = Block{};
  free_.push_back(b);
  return key;
}

bool CacheTypeMap::supports_block_slicing() const {
  for (int32_t v : *this)
    if (v != 0) return false;
  return true;
}

bool CacheTypeMap::has_nonsliceable() const {
  for (int32_t v : *this)
    if (v == 1) return true;
  return false;
}

std::vector<int32_t> CacheTypeMap::nonsliceable_layers() const {
  std::vector<int32_t> out;
  for (size_t i = 0; i < size(); ++i)
    if ((*this)[i] == 1) out.push_back(static_cast<int32_t>(i));
  return out;
}

CacheTypeMap build_cache_type_map(const ModelConfig& config) {
  const int n = config.num_hidden_layers;
  // Checked before the cast, which would turn a negative count into a huge size.
  if (n < 0) throw std::length_error("vector::reserve");
  CacheTypeMap map;
  map.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) map.push_back(config.layer_type(i) == "linear_attention" ? 1 : 0);
  return map;
}

}  // namespace quon
