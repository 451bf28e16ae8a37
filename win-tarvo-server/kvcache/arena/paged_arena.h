// Attention state of full-attention layers as content-keyed pages of a fixed number of tokens:
// sequences that share leading tokens share their leading pages, unreferenced pages leave
// memory least recently used first (into the host and disk tiers when they are on), and a new
// request can take a shared prefix's state instead of computing it again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tensor/tensor.h"
#include "win-tarvo-server/kvcache/arena/block_pool.h"
#include "win-tarvo-server/kvcache/arena/kv_page.h"
#include "win-tarvo-server/kvcache/arena/kv_tier_store.h"

namespace quon {

struct BlockRef {
  uint64_t key = 0;
  int32_t start = 0;
  int32_t end = 0;
  // False for a page the pool had no block for: it holds no pool reference and leaves memory
  // once no sequence lists it.
  bool pooled = true;
};

using KVPair = std::pair<::tensor::array, ::tensor::array>;

class KVPageArena {
 public:
  KVPageArena(int capacity, CacheTypeMap types, std::string model, int block);

  bool is_paged(int layer) const;
  uint64_t block_key(uint64_t chunk_key, int layer) const;
  uint64_t sl(uint64_t sequence_key, int layer) const;
  void store(uint64_t sequence_key, int layer, const std::vector<int32_t>& tokens,
             const ::tensor::array& K, const ::tensor::array& V);
  std::optional<KVPair> load(uint64_t sequence_key, int layer) const;
  // Memory only: tier pages are not read here.
  std::optional<KVPair> load_prefix(int layer, const std::vector<int32_t>& tokens, int n) const;
  uint64_t reusable_prefix(int layer, const std::vector<int32_t>& tokens) const;
  void release(uint64_t sequence_key, int layers);
  bool tiered(uint64_t block_key) const;
  void demote(uint64_t block_key);
  // Memory first, then the tiers; a tier page is not put back in memory.
  std::optional<KVPage> fetch(uint64_t block_key) const;

  const std::string& model() const { return model_; }
  int block() const { return block_; }
  const BlockPool& pool() const { return pool_; }
  size_t page_count() const { return pages_.size(); }
  bool has_page(uint64_t block_key) const { return pages_.count(block_key) > 0; }
  uint64_t page_bytes() const { return page_bytes_; }
  uint64_t memory_limit() const { return memory_limit_; }
  KVTierStore* tiers() const { return tiers_.get(); }

 private:
  void put_page(uint64_t key, KVPage page);
  void erase_page(uint64_t key);
  void drop_ref(const BlockRef& ref);
  void enforce_memory_limit();

  BlockPool pool_;
  CacheTypeMap types_;
  std::string model_;
  int32_t block_;
  std::unordered_map<uint64_t, KVPage> pages_;
  std::unordered_map<uint64_t, std::vector<BlockRef>> sequences_;
  std::unique_ptr<KVTierStore> tiers_;
  // Listings of pages held outside the pool, by key.
  std::unordered_map<uint64_t, int32_t> unpooled_;
  uint64_t page_bytes_ = 0;
  uint64_t memory_limit_;
};

::tensor::array kv_realize(const ::tensor::array& a);

// Bytes of pages the arena keeps in memory before it demotes unreferenced ones: QETA_KV_MEM_MB,
// else the applied RAM budget's kv allowance, else 2 GiB.
uint64_t kv_arena_memory_limit();

// The arena's model identity for a checkpoint: "kvreuse" and the checkpoint's fingerprint, so
// state of one checkpoint is never served to another under the same name.
std::string kv_arena_model_identity(const std::string& model_dir);

// The process-wide arena of cross-request prefix reuse, built on first use for the loaded model
// (layers x 4096 blocks, QETA_KV_BLOCK tokens a block), and dropped with its tiers by
// kv_reuse_arena_reset, which runs before every model load.
KVPageArena& kv_reuse_arena(const ModelConfig& config);
bool kv_reuse_arena_exists();
void kv_reuse_arena_reset();
// Registers kv_reuse_arena_reset, once, through the server's model-load hook registrar
// (InferenceWorker::add_load_reset_hook), which the arena's owner passes in.
void install_kv_reuse_arena_reset(const std::function<void(std::function<void()>)>& add_hook);

}  // namespace quon
