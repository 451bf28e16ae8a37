// Weight groups of an unsplit checkpoint, grouped once from the shard headers.
#include "win-tarvo-server/stream/indexed_checkpoint.h"

#include <filesystem>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <unordered_set>

#include "win-tarvo-server/foundation/json.h"
#include "win-tarvo-server/foundation/mx.h"
#include "win-tarvo-server/stream/checkpoint_shards.h"
#include "win-tarvo-server/stream/group_keys.h"
#include "win-tarvo-server/stream/st_header.h"

namespace quon {

namespace fs = std::filesystem;

// The index is read first, then each shard header in turn. inventory_ and group_bytes_ are filled
// together from the headers, so load_layer and split_exists can answer without grouping the names
// again.
IndexedCheckpointPersister::IndexedCheckpointPersister(const std::string& model_dir,
                                                       const LayerLayout& layout) {
  // Tensor name -> shard file name, as the index says; empty without an index.
  std::map<std::string, std::string> index;
  const fs::path index_path = fs::path(model_dir) / "model.safetensors.index.json";
  std::error_code ec;
  // Only a path that does not exist counts as "no index". A status that fails for another reason,
  // such as a denied directory, still goes to the parser.
  if (fs::status(index_path, ec).type() != fs::file_type::not_found) {
    const json::Value doc = json::parse_file(index_path.string());
    for (const auto& [tensor, file] : doc["weight_map"].obj) {
      if (!file.is_string() || file.str.empty()) {
        throw std::runtime_error("invalid checkpoint weight_map entry: " + tensor);
      }
      index.emplace(tensor, file.str);
    }
  }

  std::unordered_set<std::string> seen;
  for (const std::string& shard : enumerate_source_shards(model_dir)) {
    const uint64_t shard_bytes = static_cast<uint64_t>(fs::file_size(shard));
    const std::string shard_file = fs::path(shard).filename().string();
    for (const StTensorEntry& e : read_st_header(shard)) {
      // The insert runs first, so a name repeated in the same or a later shard is refused.
      // Checking begin against end here keeps the subtraction below from wrapping.
      if (!seen.insert(e.name).second || e.begin > e.end || e.end > shard_bytes) {
        throw std::runtime_error("invalid checkpoint inventory: " + e.name);
      }
      const std::string group = layer_group_key(e.name, layout);
      const uint64_t size = e.end - e.begin;
      uint64_t& total = group_bytes_[group];
      // The room left is compared because the sum itself would wrap: with total at 3 * 2^62, the
      // room is 2^62 - 1 and a further 2^62 bytes are refused.
      if (size > std::numeric_limits<uint64_t>::max() - total) {
        throw std::runtime_error("checkpoint group size overflow");
      }
      inventory_[group][shard].insert(e.name);
      total += size;
      // An index file with an empty weight_map is treated like no index, here and in the count
      // check below.
      if (!index.empty()) {
        const auto it = index.find(e.name);
        if (it == index.end() || it->second != shard_file) {
          throw std::runtime_error("checkpoint index disagrees for tensor: " + e.name);
        }
      }
    }
  }
  // Each tensor seen was found in the index, so a different count means that the index lists names
  // no shard holds.
  if (!index.empty() && index.size() != seen.size()) {
    throw std::runtime_error("checkpoint index does not describe every tensor");
  }
  if (inventory_.empty()) throw std::runtime_error("empty checkpoint inventory");
}

bool IndexedCheckpointPersister::split_exists(const std::string& group) {
  return inventory_.contains(group);
}

WeightMap IndexedCheckpointPersister::load_layer(const std::string& group) {
  const auto it = inventory_.find(group);
  if (it == inventory_.end()) throw std::runtime_error("missing checkpoint group: " + group);
  WeightMap out;
  for (const auto& [shard, names] : it->second) {
    // The loader maps the shard and hands out lazy arrays over it; the group's arrays keep the
    // mapping alive and the other tensors of the shard are never read.
    auto loaded = mx::load_safetensors(shard).first;
    // The constructor refused duplicate names, so no emplace drops a tensor. at() throws
    // std::out_of_range if the shard no longer holds a name recorded at construction.
    for (const std::string& name : names) out.emplace(name, loaded.at(name));
  }
  return out;
}

}  // namespace quon
