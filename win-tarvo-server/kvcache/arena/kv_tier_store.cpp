/*
 * Stores encoded pages by key in host memory up to a byte budget and passes the overflow to disk.
 * A put demotes the eviction policy's victims until the new page fits; a get looks in memory
 * first, then on disk. The map, the policy's records and host_used_ describe the same set of pages
 * and have to change together. Setup reads sizes and policy from the environment, then may tie the
 * disk directory to a manifest of the loaded model before the store is handed out.
 */
#include "win-tarvo-server/kvcache/arena/kv_tier_store.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

#include "win-tarvo-server/foundation/storage_dirs.h"
#include "win-tarvo-server/kvcache/block_keys.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/stream/ram_budget.h"

namespace quon {
namespace {

const char* env_text(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

// Leading white space, then decimal digits; the number (saturated) or none without a digit.
std::optional<uint64_t> leading_number(const char* s) {
  while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r' || *s == '\f' || *s == '\v') ++s;
  if (*s < '0' || *s > '9') return std::nullopt;
  uint64_t v = 0;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (; *s >= '0' && *s <= '9'; ++s) {
    uint64_t d = static_cast<uint64_t>(*s - '0');
    // Testing v against (kMax - d) / 10 finds the overflow before it happens. At v =
    // 1844674407370955161 a next digit 5 gives exactly kMax, while 6 saturates; once there,
    // further digits leave it at kMax.
    v = v > (kMax - d) / 10 ? kMax : v * 10 + d;
  }
  return v;
}

uint64_t mib_to_bytes(uint64_t mb) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  return mb > (kMax >> 20) ? kMax : mb << 20;
}

}  // namespace

KVTierStore::KVTierStore(uint64_t host_bytes, uint64_t disk_bytes, std::string directory, int slots,
                         const std::string& policy)
    : host_budget_(host_bytes),
      policy_(make_eviction_policy(policy)),
      disk_(std::move(directory), disk_bytes, slots) {}

bool KVTierStore::contains(uint64_t key) const {
  return host_.count(key) > 0 || disk_.contains(key);
}

bool KVTierStore::disk_put(uint64_t key, const std::vector<uint8_t>& blob) {
  bool ok = disk_.put(key, blob.data(), blob.size());
  ++(ok ? disk_writes : disk_write_failures);
  return ok;
}

bool KVTierStore::put(uint64_t key, std::vector<uint8_t> blob) {
  // A key already held in either level keeps its old bytes and the new blob is dropped, so equal
  // keys must mean equal content.
  if (contains(key)) return true;
  const uint64_t s = blob.size();
  if (s <= host_budget_) {
    bool fits = true;
    // With a budget of 100, 90 used and a page of 30, demoting a 40-byte victim leaves 50, and 80
    // then fits. The loop also ends when the policy has no victim left.
    while (host_used_ + s > host_budget_) {
      if (!demote_one_host_block()) {
        fits = host_used_ + s <= host_budget_;
        break;
      }
    }
    if (fits) {
      policy_->note_insert(key);
      host_used_ += s;
      host_.emplace(key, std::move(blob));
      return true;
    }
  }
  // Reached by a page larger than the whole host budget, which evicts nothing on its way, or when
  // demotion could not make room.
  return disk_put(key, blob);
}

bool KVTierStore::demote_one_host_block() {
  auto v = policy_->victim();
  if (!v) return false;
  auto it = host_.find(*v);
  if (it == host_.end()) {
    // The policy named a key the map does not hold. Forgetting it and returning true lets the
    // caller ask for another victim; no bytes are freed in this round.
    policy_->note_erase(*v);
    return true;
  }
  // The write and the size subtraction both read the entry, so they come before the erase.
  disk_put(*v, it->second);
  host_used_ -= it->second.size();
  policy_->note_erase(*v);
  host_.erase(it);
  return true;
}

// Each call adds to exactly one of host_hits, disk_hits and misses. A host hit returns a copy and
// updates the policy; a disk hit is returned without being placed in host memory.
std::optional<std::vector<uint8_t>> KVTierStore::get(uint64_t key) {
  auto it = host_.find(key);
  if (it != host_.end()) {
    policy_->note_access(key);
    ++host_hits;
    host_bytes_served += it->second.size();
    return it->second;
  }
  if (auto d = disk_.get(key)) {
    ++disk_hits;
    disk_bytes_served += d->size();
    return d;
  }
  ++misses;
  return std::nullopt;
}

void KVTierStore::enable_persistence(const KVStoreManifest& manifest) {
  if (!disk_.health.healthy) return;  // never touch a directory the tier refused
  if (manifest_matches(disk_.directory(), manifest)) {
    disk_.recover();
  } else {
    // The reset comes before the new manifest is written, so the new identity is not recorded
    // ahead of it.
    disk_.reset();
    write_manifest(disk_.directory(), manifest);
  }
}

// Trailing text is ignored: "64x" gives 64 MiB, or 67108864 bytes. "-5" has no leading digit and
// gives the default.
uint64_t kv_tier_env_mb(const char* name, uint64_t default_mb) {
  const char* v = env_text(name);
  if (v == nullptr) return mib_to_bytes(default_mb);
  auto n = leading_number(v);
  if (!n || *n == 0) return mib_to_bytes(default_mb);
  return mib_to_bytes(*n);
}

uint32_t kv_tier_env_u32(const char* name, uint32_t default_value) {
  const char* v = env_text(name);
  if (v == nullptr) return default_value;
  auto n = leading_number(v);
  return n ? static_cast<uint32_t>(*n) : default_value;
}

uint64_t checkpoint_fingerprint(const std::string& model_dir) {
  if (model_dir.empty()) return 0;
  namespace fs = std::filesystem;
  uint64_t h = kFnvBasis;
  std::ifstream in(fs::path(model_dir) / "config.json", std::ios::binary);
  std::string config((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Hashing each length before its text keeps neighbouring fields apart, so "ab" then "c" differs
  // from "a" then "bc". A config that cannot be opened hashes as empty text.
  h = fnv1a_u64(h, config.size());
  h = fnv1a_bytes(h, config.data(), config.size());
  std::vector<std::pair<std::string, uint64_t>> shards;
  std::error_code ec;
  for (fs::directory_iterator it(model_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::string ext = it->path().extension().string();
    if (ext != ".safetensors" && ext != ".gguf" && ext != ".bin" && ext != ".qz") continue;
    std::error_code sec;
    uint64_t size = it->file_size(sec);
    shards.emplace_back(name, sec ? 0 : size);
  }
  // Directory iteration has no specified order; sorting makes the same set of files give the same
  // hash.
  std::sort(shards.begin(), shards.end());
  for (const auto& [name, size] : shards) {
    h = fnv1a_u64(h, name.size());
    h = fnv1a_bytes(h, name.data(), name.size());
    h = fnv1a_u64(h, size);
  }
  return h;
}

uint64_t kv_manifest_model_hash(const std::string& model_id, const std::string& model_dir) {
  uint64_t h = model_id_hash(model_id);
  if (!model_dir.empty()) h = fnv1a_u64(h, checkpoint_fingerprint(model_dir));
  return h;
}

void kv_tier_maybe_persist(KVTierStore& store) {
  const char* persist = env_text("QETA_KV_PERSIST");
  const char* id = env_text("QETA_KV_MODEL_ID");
  if (persist == nullptr || id == nullptr) return;
  KVStoreManifest m;
  m.model_hash = kv_manifest_model_hash(id, loaded_model_dir());
  m.quant = kv_tier_env_u32("QETA_KV_QUANT", 0);
  m.chunk = kv_tier_env_u32("QETA_KV_CHUNK", 256);
  m.layers = kv_tier_env_u32("QETA_KV_LAYERS", 0);
  store.enable_persistence(m);
}

std::unique_ptr<KVTierStore> make_kv_tiers() {
  if (std::getenv("QETA_KV_TIER") == nullptr) return nullptr;
  uint64_t host_default_mb = 2048;
  // The shift rounds down to whole MiB: 1610612736 bytes become 1536. This only replaces the
  // default, so a usable QETA_KV_TIER_HOST_MB still wins.
  if (const RamBudgetPlan* plan = applied_ram_budget(); plan && plan->kv_host_tier_bytes != 0)
    host_default_mb = plan->kv_host_tier_bytes >> 20;
  const uint64_t host = kv_tier_env_mb("QETA_KV_TIER_HOST_MB", host_default_mb);
  const uint64_t disk = kv_tier_env_mb("QETA_KV_TIER_DISK_MB", 8192);
  const char* evict = env_text("QETA_KV_EVICT");
  auto store =
      std::make_unique<KVTierStore>(host, disk, xmem_kv_dir(), kKVDiskSlots, evict ? evict : "lru");
  // Recovery or reset of the disk tier happens here, before any caller can put a page into the
  // store.
  kv_tier_maybe_persist(*store);
  return store;
}

}  // namespace quon
