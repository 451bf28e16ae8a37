// Reference-counted blocks keyed by content, with least-recently-used replacement of the
// unreferenced ones, and the per-layer map of which layers can be cut into token blocks.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "win-tarvo-server/model/model_config.h"

namespace quon {

struct AcquireResult {
  int32_t index = -1;  // -1: no block could be had
  bool hit = false;
  uint64_t evicted = 0;  // key given up to make room; 0 for none
};

class BlockPool {
 public:
  explicit BlockPool(int capacity);

  AcquireResult acquire(uint64_t key);
  void release(uint64_t key);
  bool contains(uint64_t key) const;
  uint64_t referenced_blocks() const;
  // Unindexes the least recently used unreferenced block (lower number on ties); -1 when every
  // block is referenced. The block is left for acquire to overwrite.
  int evict_lru();
  // Gives up the least recently used unreferenced block for good, returning its key and putting
  // the block back among the free ones, so the arena can shed pages without shrinking the pool.
  std::optional<uint64_t> shed_lru();
  int capacity() const { return capacity_; }
  int32_t refs(uint64_t key) const;

 private:
  struct Block {
    uint64_t key = 0;
    int32_t refs = 0;
    uint64_t last_use = 0;
  };
  int capacity_;
  std::vector<Block> blocks_;
  std::unordered_map<uint64_t, int32_t> index_;
  std::vector<int32_t> free_;
  uint64_t tick_ = 0;
};

// Per layer: 0 full attention (sliceable into token blocks), 1 linear attention (not sliceable).
struct CacheTypeMap : std::vector<int32_t> {
  using std::vector<int32_t>::vector;
  bool supports_block_slicing() const;
  bool has_nonsliceable() const;
  std::vector<int32_t> nonsliceable_layers() const;
};

// Exactly "linear_attention" is linear; every other text counts as full attention.
CacheTypeMap build_cache_type_map(const ModelConfig& config);

}  // namespace quon
