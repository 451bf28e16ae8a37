// Token-block state kept as opaque bytes: a process-wide prefix store, the resident-prefix
// lookup over a block pool, the segment blending planner, and two self-check drivers that
// compare a recomputed result with a reused one byte for byte.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "win-tarvo-server/backend/byte_helpers.h"
#include "win-tarvo-server/kvcache/arena/block_pool.h"

namespace quon {

using BlockBytes = std::vector<uint8_t>;

// Counts since start or the last reset; hits and misses count lookup calls, stored_blocks only new
// entries.
struct PrefixKVStats {
  uint64_t hits = 0;
  uint64_t misses = 0;
  uint64_t stored_blocks = 0;
  uint64_t hit_tokens = 0;
};

// The public instance methods lock mu_ themselves, so none of them may call another while holding
// it.
class PrefixKVStore {
 public:
  static PrefixKVStore& instance();
  // Fixed, so that store, lookup and retrieve cut the same tokens into the same blocks and arrive
  // at the same keys.
  static constexpr uint64_t kBlock = 256;

  void store(const std::vector<int32_t>& tokens, const std::string& model,
             const std::vector<BlockBytes>& blocks);
  // Tokens covered by the leading run of stored blocks; unlike retrieve, it changes the
  // statistics.
  uint64_t lookup(const std::vector<int32_t>& tokens, const std::string& model);
  std::vector<BlockBytes> retrieve(const std::vector<int32_t>& tokens, const std::string& model);
  void reset();
  uint64_t resident_keys();
  PrefixKVStats stats();

 private:
  PrefixKVStore() = default;
  std::mutex mu_;
  std::unordered_map<uint64_t, BlockBytes> entries_;
  PrefixKVStats stats_;
};

struct PrefixReuse {
  // End of the last block in keys, so a short final block counts with its real length.
  uint64_t tokens = 0;
  std::vector<uint64_t> keys;
};

struct BlendConfig {
  bool enabled = false;
  // Share of a reused segment, from its start, to compute again; the first segment is exempt.
  double ratio = 0.15;
  uint64_t min_tokens = 32;
  std::vector<int32_t> separator;
};

struct BlendSegment {
  uint64_t start = 0;
  uint64_t end = 0;
  // Hash of the tokens alone; the model is mixed in only for the cache query.
  uint64_t hash = 0;
  bool reuse = false;
  // Equal bounds mean no partial recompute; a segment with reuse false has 0 and 0 here and must
  // be computed whole.
  uint64_t recompute_start = 0;
  uint64_t recompute_end = 0;
  friend bool operator==(const BlendSegment&, const BlendSegment&) = default;
};

struct BlendPlan {
  std::vector<BlendSegment> segments;
  // Includes the tokens of recompute_tokens, so the tokens really saved are the difference.
  uint64_t reused_tokens = 0;
  uint64_t recompute_tokens = 0;
};

struct ColdWarmReport {
  BlockBytes cold;
  BlockBytes warm;
  uint64_t reused_tokens = 0;
  ByteDiff diff;
};

PrefixReuse prefix_reuse_lookup(const std::vector<int32_t>& tokens, const std::string& model,
                                const BlockPool& pool, uint64_t block);
BlendConfig blend_config_from_env();
BlendPlan plan_blend(const std::vector<int32_t>& tokens, const BlendConfig& config,
                     const std::function<bool(uint64_t)>& is_cached, const std::string& model);
void cache_session(const std::vector<int32_t>& tokens, const std::string& model, BlockPool& pool,
                   std::unordered_map<uint64_t, BlockBytes>& store, uint64_t block,
                   uint64_t bytes_per_block);
ColdWarmReport cache_cold_vs_warm(const std::vector<int32_t>& tokens, const std::string& model,
                                  BlockPool& pool,
                                  const std::unordered_map<uint64_t, BlockBytes>& store,
                                  uint64_t block, uint64_t bytes_per_block);

}  // namespace quon
