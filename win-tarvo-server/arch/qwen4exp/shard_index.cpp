/*
 * Answers where a tensor's bytes lie from three lazily filled tables: shard path by tensor name,
 * data offset by tensor name, open reader by shard path. A row read chains them: shard_of gives
 * the file, which offset_of and reader_of then take. Each lookup installs the model-load hooks
 * before touching its table, so remembered answers are dropped together when the model changes.
 */
#include "win-tarvo-server/arch/qwen4exp/shard_index.h"

#include <memory>
#include <unordered_map>
#include <vector>

#include "win-tarvo-server/arch/qwen4exp/model_load.h"
#include "win-tarvo-server/foundation/json.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/stream/stream_settings.h"

namespace quon::qwen4exp {
namespace {

std::unordered_map<std::string, std::string>& shard_map() {
  static std::unordered_map<std::string, std::string> m;
  return m;
}

std::unordered_map<std::string, int64_t>& offset_table() {
  static std::unordered_map<std::string, int64_t> m;
  return m;
}

std::unordered_map<std::string, std::unique_ptr<SlabReader>>& reader_table() {
  static std::unordered_map<std::string, std::unique_ptr<SlabReader>> m;
  return m;
}

constexpr uint64_t kReaderSpan = 0x10000000;  // 256 MiB

}  // namespace

std::string shard_of(const std::string& name) {
  install_model_load_hooks();
  auto& m = shard_map();
  // Emptiness is the only sign of an unread index, so one that lists no tensors is parsed again on
  // each call.
  if (m.empty()) {
    const std::string dir = loaded_model_dir();
    const json::Value index = json::parse_file(dir + "/model.safetensors.index.json");
    for (const auto& [tensor, file] : index["weight_map"].obj) {
      m.emplace(tensor, dir + "/" + file.str);
    }
  }
  return m.at(name);
}

int64_t offset_of(const std::string& file, const std::string& name) {
  install_model_load_hooks();
  // The key is the tensor name alone; once remembered, `file` is no longer consulted.
  auto& t = offset_table();
  if (auto it = t.find(name); it != t.end()) return it->second;
  const std::vector<ExpertTensorSpec> specs = expert_tensor_specs(file, {name});
  const auto offset = static_cast<int64_t>(specs.at(0).offset);
  t.emplace(name, offset);
  return offset;
}

SlabReader& reader_of(const std::string& file) {
  install_model_load_hooks();
  auto& t = reader_table();
  // The map owns readers through pointers, so a returned reference survives rehashing. A
  // constructor that throws leaves a null slot, which the next call fills.
  std::unique_ptr<SlabReader>& slot = t[file];
  if (!slot) slot = std::make_unique<SlabReader>(file, moe_stream_config().drop, kReaderSpan);
  return *slot;
}

void clear_shard_tables() {
  shard_map().clear();
  offset_table().clear();
  reader_table().clear();
}

}  // namespace quon::qwen4exp
