// The directory persisters of a split checkpoint: plain safetensors group shards, compressed
// ".qz" group shards, and ".mlx.npz" group files, whose presence alone is known.
#pragma once

#include <string>

#include "win-tarvo-server/stream/persister.h"
#include "win-tarvo-server/stream/safetensors_persister.h"
#include "win-tarvo-server/stream/stream_settings.h"

namespace quon {

// Reads compressed_shard_path(dir, group, format) afresh on every call.
class CompressedPersister : public ModelPersister {
 public:
  CompressedPersister(std::string dir, CompressFormat format);
  // Every record of the group's shard, dequantised into a materialised float32 array of its
  // stored shape; of two records with one name the first wins. A format of None fails here and
  // in split_exists with compressed_shard_path's error.
  WeightMap load_layer(const std::string& group) override;
  bool split_exists(const std::string& group) override;
  const std::string& dir() const { return dir_; }
  CompressFormat format() const { return format_; }

 private:
  std::string dir_;
  CompressFormat format_;
};

// <dir>/<group>.mlx.npz. Loading such a file is not offered: load_layer always throws.
class MLXShardPersister : public ModelPersister {
 public:
  explicit MLXShardPersister(std::string dir);
  WeightMap load_layer(const std::string& group) override;
  bool split_exists(const std::string& group) override;
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

}  // namespace quon
