// Boundary-snapshot names of the linear-attention layers' state.
#include "win-tarvo-server/arch/qwen35/gdn_serialize.h"

namespace quon::qwen35 {
namespace {

void put(GdnStateMap& map, const LayerCache& cache, const std::string& prefix) {
  if (cache.conv_state) map.insert_or_assign(prefix + "conv", *cache.conv_state);
  if (cache.recurrent_state) map.insert_or_assign(prefix + "state", *cache.recurrent_state);
}

void take(LayerCache& cache, const GdnStateMap& map, const std::string& prefix) {
  // A missing name is an empty field, so a snapshot taken before the layer ever ran restores
  // to "no history" rather than keeping whatever the cache held.
  auto field = [&map](std::optional<mx::array>& slot, const std::string& name) {
    auto it = map.find(name);
    if (it == map.end()) {
      slot.reset();
    } else {
      slot = it->second;
    }
  };
  field(cache.conv_state, prefix + "conv");
  field(cache.recurrent_state, prefix + "state");
}

bool linear_layer(const ModelConfig& config, int i) {
  return config.layer_type(i) == "linear_attention";
}

std::string layer_prefix(int i) { return "L" + std::to_string(i) + "."; }

}  // namespace

GdnStateMap gdn_serialize_all(const std::vector<LayerCache>& caches, const ModelConfig& config) {
  GdnStateMap map;
  for (int i = 0; i < config.num_hidden_layers; ++i) {
    if (linear_layer(config, i)) put(map, caches[static_cast<size_t>(i)], layer_prefix(i));
  }
  return map;
}

void gdn_restore_all(std::vector<LayerCache>& caches, const ModelConfig& config,
                     const GdnStateMap& map) {
  for (int i = 0; i < config.num_hidden_layers; ++i) {
    if (linear_layer(config, i)) take(caches[static_cast<size_t>(i)], map, layer_prefix(i));
  }
}

GdnStateMap gdn_serialize(const LayerCache& cache) {
  GdnStateMap map;
  put(map, cache, "");
  return map;
}

void gdn_restore(LayerCache& cache, const GdnStateMap& map) { take(cache, map, ""); }

}  // namespace quon::qwen35
