// Compressed and ".mlx.npz" group shards of a split directory.
#include "win-tarvo-server/stream/persisters.h"

#include <filesystem>
#include <stdexcept>

#include "win-tarvo-server/stream/compressed_shards.h"

namespace quon {

namespace {
// Any existing entry counts as present; "not found" is absent and other status failures throw.
bool entry_exists(const std::string& path) {
  return std::filesystem::exists(std::filesystem::status(path));
}
}  // namespace

CompressedPersister::CompressedPersister(std::string dir, CompressFormat format)
    : dir_(std::move(dir)), format_(format) {}

bool CompressedPersister::split_exists(const std::string& group) {
  return entry_exists(compressed_shard_path(dir_, group, format_));
}

WeightMap CompressedPersister::load_layer(const std::string& group) {
  QuantShard records = read_compressed_shard(compressed_shard_path(dir_, group, format_));
  WeightMap out;
  for (auto& [name, block] : records) {
    if (out.contains(name)) continue;  // the first record of a name wins
    std::vector<float> values = dequantize(block);
    mx::Shape shape;
    shape.reserve(block.shape.size());
    uint64_t elements = 1;
    for (uint64_t d : block.shape) {
      shape.push_back(static_cast<int32_t>(d));
      elements *= d;
    }
    // A block may decode to more values than its shape holds: NF4 packs two codes per byte, so
    // a scalar decodes to two values. The tensor is the first `elements` of them; fewer values
    // than elements fail in the array's own size check.
    if (values.size() > elements) values.resize(elements);
    out.emplace(name, mx::array(values, std::move(shape), mx::float32));
    block = QuantBlock{};  // the codes are not needed any more
  }
  return out;
}

MLXShardPersister::MLXShardPersister(std::string dir) : dir_(std::move(dir)) {}

bool MLXShardPersister::split_exists(const std::string& group) {
  return entry_exists(dir_ + "/" + group + ".mlx.npz");
}

WeightMap MLXShardPersister::load_layer(const std::string&) {
  throw std::runtime_error("MLXShardPersister::load_layer: not yet implemented");
}

}  // namespace quon
