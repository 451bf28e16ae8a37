// On-disk snapshots of recurrent state at reusable prompt boundaries: one safetensors file per
// (request text, boundary) pair under a root directory. The files are kept under a byte budget;
// the oldest go first, files of earlier runs included, and a deleted boundary reads as a miss.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "win-tarvo-server/foundation/mx.h"

namespace quon {

using BoundaryTensors = std::unordered_map<std::string, mx::array>;

class BoundarySnapshotStore {
 public:
  // Creates the root and its missing parents; a failure shows later as failed saves.
  explicit BoundarySnapshotStore(std::string root);
  // The same with an explicit disk budget in bytes (0: unbounded).
  BoundarySnapshotStore(std::string root, uint64_t byte_budget);

  // root "/" request "/" boundary ".safetensors"; the request text is one path component.
  std::string path_for(const std::string& request, int64_t boundary) const;
  // True when the file was written; a failed evaluation or write leaves `written` unchanged.
  bool save(const std::string& request, int64_t boundary, const BoundaryTensors& tensors);
  // The tensors of the file, or nothing when it is missing or unreadable.
  std::optional<BoundaryTensors> load(const std::string& request, int64_t boundary) const;
  bool has(const std::string& request, int64_t boundary) const;
  // Deletes the files this store wrote for one request; other requests' files stay, also those
  // whose text merely begins with this one.
  void cleanup_request(const std::string& request);
  void cleanup_all();

  const std::string& root() const { return root_; }
  uint64_t byte_budget() const { return budget_; }
  // The paths saved through this store, in saving order (a boundary saved twice is listed twice).
  std::vector<std::string> written() const;

  // QETA_BOUNDARY_STORE_BYTES when set to a positive number, else 16 GiB.
  static uint64_t budget_from_env();

 private:
  // Deletes the oldest snapshot files under the root until they fit the budget; `keep` (the
  // file just saved) is never deleted.
  void enforce_budget_locked(const std::string& keep);

  std::string root_;
  uint64_t budget_;
  mutable std::mutex lock_;
  std::vector<std::string> written_;
};

}  // namespace quon
