// The host-memory and disk levels behind the paged arena: a byte-budgeted map of encoded pages
// whose victims move down to the disk slot tier, read from the environment once per arena.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "win-tarvo-server/kvcache/arena/disk_slot_tier.h"
#include "win-tarvo-server/kvcache/eviction_policy.h"

namespace quon {

class KVTierStore {
 public:
  KVTierStore(uint64_t host_bytes, uint64_t disk_bytes, std::string directory, int slots,
              const std::string& policy);

  bool put(uint64_t key, std::vector<uint8_t> blob);
  std::optional<std::vector<uint8_t>> get(uint64_t key);
  bool contains(uint64_t key) const;
  bool demote_one_host_block();
  void enable_persistence(const KVStoreManifest& manifest);

  uint64_t host_budget() const { return host_budget_; }
  uint64_t host_used() const { return host_used_; }
  size_t host_entries() const { return host_.size(); }
  const KVEvictionPolicy& policy() const { return *policy_; }
  DiskSlotTier& disk() { return disk_; }
  const DiskSlotTier& disk() const { return disk_; }

  uint64_t host_hits = 0;
  uint64_t disk_hits = 0;
  uint64_t misses = 0;
  uint64_t disk_writes = 0;
  uint64_t disk_write_failures = 0;
  uint64_t host_bytes_served = 0;
  uint64_t disk_bytes_served = 0;

 private:
  bool disk_put(uint64_t key, const std::vector<uint8_t>& blob);

  uint64_t host_budget_;
  std::unique_ptr<KVEvictionPolicy> policy_;
  std::unordered_map<uint64_t, std::vector<uint8_t>> host_;
  uint64_t host_used_ = 0;
  DiskSlotTier disk_;
};

inline constexpr int kKVDiskSlots = 4096;

// Null unless QETA_KV_TIER is present (an empty value counts).
std::unique_ptr<KVTierStore> make_kv_tiers();
// MiB from the variable as bytes; unset, empty, unparsable or 0 gives the default.
uint64_t kv_tier_env_mb(const char* name, uint64_t default_mb);
// Unset, empty or unparsable gives the default; 0 is accepted.
uint32_t kv_tier_env_u32(const char* name, uint32_t default_value);
// Persistence needs QETA_KV_PERSIST and QETA_KV_MODEL_ID non-empty.
void kv_tier_maybe_persist(KVTierStore& store);

// What the loaded checkpoint is: config.json's bytes and the names and sizes of its weight files,
// so that a changed checkpoint under an unchanged id is told apart. 0 without a directory.
uint64_t checkpoint_fingerprint(const std::string& model_dir);
// The manifest's model hash: the id's hash, continued over the loaded checkpoint's fingerprint
// when a model directory is known.
uint64_t kv_manifest_model_hash(const std::string& model_id, const std::string& model_dir);

}  // namespace quon
