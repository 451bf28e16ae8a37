// Weight groups served straight out of an unsplit safetensors checkpoint ("model.safetensors",
// or the shards that "model.safetensors.index.json" lists), without a split directory.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "win-tarvo-server/model/layer_layout.h"
#include "win-tarvo-server/stream/persister.h"

namespace quon {

class IndexedCheckpointPersister : public ModelPersister {
 public:
  // group key -> shard path -> the group's tensors in that shard.
  using Inventory = std::map<std::string, std::map<std::string, std::set<std::string>>>;

  // Reads the index and every shard's header (never tensor data), groups every tensor under the
  // layout and checks the checkpoint. Throws std::runtime_error for an inconsistent checkpoint:
  // "invalid checkpoint weight_map entry: <name>", "invalid checkpoint inventory: <name>",
  // "checkpoint group size overflow", "checkpoint index disagrees for tensor: <name>",
  // "checkpoint index does not describe every tensor", "empty checkpoint inventory"; the errors
  // of the index parse, the shard enumeration and the header reader pass through.
  IndexedCheckpointPersister(const std::string& model_dir, const LayerLayout& layout);

  // The group's tensors, taken from the shards that hold them (ascending path order, each opened
  // once per call); nothing is evaluated. Throws "missing checkpoint group: <group>".
  WeightMap load_layer(const std::string& group) override;
  // The inventory holds the group; touches no file.
  bool split_exists(const std::string& group) override;

  // Payload bytes of each group (sum of its tensors' end - begin), one key per inventory group.
  const std::map<std::string, uint64_t>& group_bytes() const { return group_bytes_; }
  const Inventory& inventory() const { return inventory_; }

 private:
  Inventory inventory_;
  std::map<std::string, uint64_t> group_bytes_;
};

}  // namespace quon
