/*
 * Keys token blocks by their content and the model, and uses those keys in three ways: a
 * mutex-guarded byte store shared by the process, a lookup of how many leading tokens a BlockPool
 * still holds, and drivers that set recomputed bytes against reused ones. Both lookups walk from
 * the first block and stop at the first gap, because a block is of use only behind all the blocks
 * before it. plan_blend works apart from this on separator-cut segments, which it may reuse at any
 * position when blending is on.
 */
#include "win-tarvo-server/kvcache/arena/prefix_store.h"

#include <cmath>
#include <cstdlib>

#include "win-tarvo-server/kvcache/block_keys.h"

namespace quon {
namespace {

std::vector<uint64_t> block_keys(const std::vector<int32_t>& tokens, const std::string& model,
                                 uint64_t block, std::vector<ChunkKey>* chunks_out = nullptr) {
  std::vector<ChunkKey> chunks = chunk_hash_keys(tokens, block, 0);
  std::vector<uint64_t> keys;
  keys.reserve(chunks.size());
  for (const ChunkKey& c : chunks) keys.push_back(key_with_model(c.key, model));
  if (chunks_out != nullptr) *chunks_out = std::move(chunks);
  return keys;
}

// Unsigned decimal at the start of the text, or none.
std::optional<uint64_t> leading_unsigned(const char* s) {
  if (s == nullptr || *s < '0' || *s > '9') return std::nullopt;
  uint64_t v = 0;
  for (; *s >= '0' && *s <= '9'; ++s) v = v * 10 + static_cast<uint64_t>(*s - '0');
  return v;
}

}  // namespace

PrefixKVStore& PrefixKVStore::instance() {
  static PrefixKVStore store;
  return store;
}

void PrefixKVStore::store(const std::vector<int32_t>& tokens, const std::string& model,
                          const std::vector<BlockBytes>& blocks) {
  if (tokens.empty()) return;
  std::vector<uint64_t> keys = block_keys(tokens, model, kBlock);
  std::lock_guard<std::mutex> lk(mu_);
  // Block i belongs to key i; keys or blocks without a partner are left out, and a key already
  // present keeps its first bytes. Entries leave only through reset.
  for (size_t i = 0; i < keys.size() && i < blocks.size(); ++i) {
    if (entries_.count(keys[i])) continue;
    entries_.emplace(keys[i], blocks[i]);
    ++stats_.stored_blocks;
  }
}

uint64_t PrefixKVStore::lookup(const std::vector<int32_t>& tokens, const std::string& model) {
  if (tokens.empty()) return 0;
  std::vector<ChunkKey> chunks;
  std::vector<uint64_t> keys = block_keys(tokens, model, kBlock, &chunks);
  std::lock_guard<std::mutex> lk(mu_);
  uint64_t n = 0;
  // 600 tokens end their blocks at 256, 512 and 600; with the third one absent the answer is 512.
  // Each call with tokens counts as one hit or one miss, however many blocks match.
  for (size_t i = 0; i < keys.size() && entries_.count(keys[i]); ++i) n = chunks[i].end;
  if (n > 0) {
    ++stats_.hits;
    stats_.hit_tokens += n;
  } else {
    ++stats_.misses;
  }
  return n;
}

std::vector<BlockBytes> PrefixKVStore::retrieve(const std::vector<int32_t>& tokens,
                                                const std::string& model) {
  std::vector<BlockBytes> out;
  if (tokens.empty()) return out;
  std::vector<uint64_t> keys = block_keys(tokens, model, kBlock);
  std::lock_guard<std::mutex> lk(mu_);
  for (uint64_t k : keys) {
    auto it = entries_.find(k);
    if (it == entries_.end()) break;
    out.push_back(it->second);
  }
  return out;
}

void PrefixKVStore::reset() {
  std::lock_guard<std::mutex> lk(mu_);
  entries_.clear();
  stats_ = {};
}

uint64_t PrefixKVStore::resident_keys() {
  std::lock_guard<std::mutex> lk(mu_);
  return entries_.size();
}

PrefixKVStats PrefixKVStore::stats() {
  std::lock_guard<std::mutex> lk(mu_);
  return stats_;
}

PrefixReuse prefix_reuse_lookup(const std::vector<int32_t>& tokens, const std::string& model,
                                const BlockPool& pool, uint64_t block) {
  PrefixReuse r;
  if (tokens.empty()) return r;
  std::vector<ChunkKey> chunks;
  std::vector<uint64_t> keys = block_keys(tokens, model, block, &chunks);
  for (size_t i = 0; i < keys.size() && pool.contains(keys[i]); ++i) {
    r.keys.push_back(keys[i]);
    r.tokens = chunks[i].end;
  }
  return r;
}

BlendConfig blend_config_from_env() {
  BlendConfig c;
  // Presence alone switches blending on, even with the value 0.
  c.enabled = std::getenv("QETA_KV_BLEND") != nullptr;
  // Whole percent: "30" gives 0.30, and "15.9" reads as 15.
  if (auto r = leading_unsigned(std::getenv("QETA_KV_BLEND_RATIO"))) c.ratio = double(*r) / 100.0;
  if (auto m = leading_unsigned(std::getenv("QETA_KV_BLEND_MIN_TOKENS"))) c.min_tokens = *m;
  if (const char* sep = std::getenv("QETA_KV_BLEND_SEP")) {
    const char* p = sep;
    while (true) {
      bool neg = *p == '-';
      const char* digits = neg ? p + 1 : p;
      // Stops at the first item that is not a number and keeps what came before: "13,-7,x" gives
      // 13 and -7, "1, 2" only 1.
      if (*digits < '0' || *digits > '9') break;
      int64_t v = 0;
      for (p = digits; *p >= '0' && *p <= '9'; ++p) v = v * 10 + (*p - '0');
      c.separator.push_back(static_cast<int32_t>(neg ? -v : v));
      if (*p != ',') break;
      ++p;
    }
  }
  return c;
}

BlendPlan plan_blend(const std::vector<int32_t>& tokens, const BlendConfig& config,
                     const std::function<bool(uint64_t)>& is_cached, const std::string& model) {
  BlendPlan plan;
  std::vector<ChunkKey> segments = segment_split(tokens, config.separator);
  for (size_t i = 0; i < segments.size(); ++i) {
    const ChunkKey& s = segments[i];
    const uint64_t len = s.end - s.start;
    bool cached = false;
    // is_cached is needed only when blending is on and a segment is long enough; only then does an
    // empty function throw.
    if (config.enabled && len >= config.min_tokens) {
      if (!is_cached) throw std::bad_function_call();
      cached = is_cached(segment_store_key(s.key, model));
    }
    // The first segment has nothing before it, so its state fits as it stands and none of it is
    // recomputed.
    if (cached && i == 0) {
      plan.reused_tokens += len;
      plan.segments.push_back({s.start, s.end, s.key, true, 0, 0});
    } else if (cached) {
      plan.reused_tokens += len;
      // Later segments recompute their head: 40..90 at ratio 0.15 gives 7.5, rounded up to 8, so
      // 40..48. The min keeps a ratio above 1 within the segment. reused_tokens still counts all
      // 50.
      uint64_t r = static_cast<uint64_t>(std::ceil(static_cast<double>(len) * config.ratio));
      r = std::min(len, r);
      plan.recompute_tokens += r;
      plan.segments.push_back({s.start, s.end, s.key, true, s.start, s.start + r});
    } else {
      plan.segments.push_back({s.start, s.end, s.key, false, 0, 0});
    }
  }
  return plan;
}

void cache_session(const std::vector<int32_t>& tokens, const std::string& model, BlockPool& pool,
                   std::unordered_map<uint64_t, BlockBytes>& store, uint64_t block,
                   uint64_t bytes_per_block) {
  // store gets bytes for each block whatever acquire answers; cache_cold_vs_warm lets the pool
  // decide which of them count as reused.
  for (uint64_t key : block_keys(tokens, model, block)) {
    pool.acquire(key);
    store[key] = kv_block_bytes(key, bytes_per_block);
  }
}

ColdWarmReport cache_cold_vs_warm(const std::vector<int32_t>& tokens, const std::string& model,
                                  BlockPool& pool,
                                  const std::unordered_map<uint64_t, BlockBytes>& store,
                                  uint64_t block, uint64_t bytes_per_block) {
  ColdWarmReport r;
  std::vector<ChunkKey> chunks;
  std::vector<uint64_t> keys = block_keys(tokens, model, block, &chunks);
  for (uint64_t k : keys) {
    BlockBytes b = kv_block_bytes(k, bytes_per_block);
    r.cold.insert(r.cold.end(), b.begin(), b.end());
  }
  PrefixReuse reuse = prefix_reuse_lookup(tokens, model, pool, block);
  r.reused_tokens = reuse.tokens;
  for (size_t i = 0; i < keys.size(); ++i) {
    auto it = store.find(keys[i]);
    // Stored bytes are used only inside the prefix the pool holds; with 512 reusable tokens, a
    // block ending at 600 is generated again even if store has it.
    if (it != store.end() && chunks[i].end <= reuse.tokens) {
      r.warm.insert(r.warm.end(), it->second.begin(), it->second.end());
    } else {
      BlockBytes b = kv_block_bytes(keys[i], bytes_per_block);
      r.warm.insert(r.warm.end(), b.begin(), b.end());
    }
  }
  r.diff = byte_differential(r.cold, r.warm);
  return r;
}

}  // namespace quon
