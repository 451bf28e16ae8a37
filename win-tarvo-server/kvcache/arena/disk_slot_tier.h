// The disk level of the attention-state tiers: a fixed table of slot files in one private cache
// directory, each holding one blob under its block key, with a byte budget, least-recently-used
// replacement and a manifest that lets a later process of the same model index them again.
//
// The directory must be the user's own, not a symbolic link and not writable by others; it is
// held under an exclusive lock for the tier's life, every file is opened relative to it without
// following links, and a slot is written to a temporary name and renamed over the slot only once
// complete, so a crash never leaves a slot of the right length without its bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "win-tarvo-server/kvcache/kv_health.h"

namespace quon {

struct KVStoreManifest {
  uint64_t model_hash = 0;
  uint32_t quant = 0;
  uint32_t chunk = 0;
  uint32_t layers = 0;
  friend bool operator==(const KVStoreManifest&, const KVStoreManifest&) = default;
};

inline constexpr char kSlotSignature[8] = {'Q', 'E', 'T', 'A', 'K', 'V', '1', '\0'};
inline constexpr char kManifestSignature[8] = {'Q', 'E', 'T', 'A', 'K', 'V', 'M', '\0'};
inline constexpr uint64_t kSlotHeader = 24;
inline constexpr uint64_t kManifestBytes = 40;
// The lock file other processes of the server contend for.
inline constexpr const char* kKVLockName = ".lock";

class DiskSlotTier {
 public:
  DiskSlotTier(std::string directory, uint64_t capacity, int slots);
  ~DiskSlotTier();
  DiskSlotTier(const DiskSlotTier&) = delete;
  DiskSlotTier& operator=(const DiskSlotTier&) = delete;

  bool put(uint64_t key, const uint8_t* data, uint64_t n);
  std::optional<std::vector<uint8_t>> get(uint64_t key);
  bool contains(uint64_t key) const { return index_.count(key) > 0; }
  // Indexes the complete slot files found in the directory; returns the index size.
  size_t recover();
  // Truncates every slot file and forgets them all.
  void reset();

  int claim_slot() const;
  int lru_used_slot() const;
  void retire(int slot);
  void quarantine(int slot, const std::string& reason);
  std::string path_for(int slot) const;

  const std::string& directory() const { return directory_; }
  uint64_t capacity() const { return capacity_; }
  uint64_t used() const { return used_; }
  size_t indexed() const { return index_.size(); }
  int slot_count() const { return static_cast<int>(slots_.size()); }
  std::vector<uint64_t> keys() const;

  KVHealth health;

 private:
  struct Slot {
    uint64_t key = 0;
    uint64_t bytes = 0;
    uint64_t last_use = 0;
    bool used = false;
  };
  bool open_directory();
  void remove_leftovers();
  std::string slot_name(int slot) const;

  std::string directory_;
  uint64_t capacity_;
  std::vector<Slot> slots_;
  std::unordered_map<uint64_t, int> index_;
  uint64_t used_ = 0;
  uint64_t tick_ = 0;
  int dir_fd_ = -1;
  int lock_fd_ = -1;
};

std::string kv_manifest_path(const std::string& directory);
bool write_manifest(const std::string& directory, const KVStoreManifest& manifest);
std::optional<KVStoreManifest> read_manifest(const std::string& directory);
bool manifest_matches(const std::string& directory, const KVStoreManifest& manifest);

// The names of a slot's file and of the temporary it is written under; the temporary never
// matches the slot pattern, so recovery and reset leave it alone.
std::string kv_slot_file_name(int slot);
std::string kv_slot_temp_name(int slot);

}  // namespace quon
