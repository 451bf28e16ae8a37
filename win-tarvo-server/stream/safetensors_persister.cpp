// Group shards of a split checkpoint.
#include "win-tarvo-server/stream/safetensors_persister.h"

#include <filesystem>
#include <stdexcept>

#include "win-tarvo-server/model/model_config.h"

namespace quon {

// Finds, loads and names the per-group files of a split checkpoint by joining directory, group
// name and suffix, and lists the group names in the order of a forward pass.
SafetensorsPersister::SafetensorsPersister(std::string split_dir) : dir_(std::move(split_dir)) {}

WeightMap SafetensorsPersister::load_layer(const std::string& group) {
  // The loader returns the tensors paired with the file's metadata; only the tensors are passed
  // on.
  return mx::load_safetensors(dir_ + "/" + group + ".safetensors").first;
}

bool SafetensorsPersister::split_exists(const std::string& group) {
  // Any existing entry counts; "not found" is absent and any other status failure throws.
  const std::string shard = dir_ + "/" + group + ".safetensors";
  if (!std::filesystem::exists(std::filesystem::status(shard))) return false;
  return std::filesystem::exists(std::filesystem::status(shard + ".done"));
}

std::vector<std::string> trace_load_order(const ModelPersister&, const LayerLayout& layout,
                                          const ModelConfig& config) {
  std::vector<std::string> order{"embed"};
  for (int i = 0; i < config.num_hidden_layers; ++i) order.push_back("layer." + std::to_string(i));
  order.push_back("norm");
  // A tied head shares the embedding's weights, so there is no separate group to load.
  if (!layout.tied) order.push_back("head");
  return order;
}

std::string compressed_shard_path(const std::string& dir, const std::string& group,
                                  CompressFormat format) {
  switch (format) {
    case CompressFormat::Int8:
      return dir + "/" + group + ".int8.qz";
    case CompressFormat::Nf4:
      return dir + "/" + group + ".nf4.qz";
    // None has no file name to build, so it throws instead of returning a path that would fail
    // later at opening.
    default:
      throw std::runtime_error("compressed_shard_path: CompressFormat::None has no .qz shard");
  }
}

}  // namespace quon
