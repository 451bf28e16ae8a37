// Per-group shards of a split checkpoint directory (<dir>/<group>.safetensors), the order in
// which a streamed forward pass loads the groups, and where a group's compressed shard lives.
#pragma once

#include <string>
#include <vector>

#include "win-tarvo-server/model/layer_layout.h"
#include "win-tarvo-server/stream/persister.h"
#include "win-tarvo-server/stream/stream_settings.h"

namespace quon {

struct ModelConfig;

// Reads <dir>/<group>.safetensors afresh on every call; holds nothing but the directory.
class SafetensorsPersister : public ModelPersister {
 public:
  explicit SafetensorsPersister(std::string split_dir);
  // Every tensor of the group's shard under its stored name, unevaluated; the completion marker
  // is not consulted and the loader's errors propagate.
  WeightMap load_layer(const std::string& group) override;
  // The shard and its "<shard>.done" marker both exist: a shard without marker is one that an
  // interrupted split left behind.
  bool split_exists(const std::string& group) override;
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

// "embed", "layer.0" ... "layer.<n-1>", "norm", and "head" unless the head is tied.
// Any persister: the order is the layout's, not the files'.
std::vector<std::string> trace_load_order(const ModelPersister& persister,
                                          const LayerLayout& layout, const ModelConfig& config);

// <dir>/<group>.int8.qz or .nf4.qz; CompressFormat::None has no shard.
std::string compressed_shard_path(const std::string& dir, const std::string& group,
                                  CompressFormat format);

}  // namespace quon
