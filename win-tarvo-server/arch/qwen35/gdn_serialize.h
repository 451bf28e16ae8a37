// The recurrent part of a hybrid model's cache (each linear-attention layer's convolution
// window and gated-delta state) as named arrays, the content of one boundary snapshot, and
// back. Full-attention layers have no entries: their keys and values are paged elsewhere.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "win-tarvo-server/arch/qwen35/layer_cache.h"
#include "win-tarvo-server/foundation/mx.h"
#include "win-tarvo-server/model/model_config.h"

namespace quon::qwen35 {

// Name -> array; the arrays are the cache's own handles, nothing is copied either way.
using GdnStateMap = std::unordered_map<std::string, mx::array>;

// "L<i>.conv" and "L<i>.state" for every linear-attention layer i whose field is present.
// `caches` holds one record per decoder layer.
GdnStateMap gdn_serialize_all(const std::vector<LayerCache>& caches, const ModelConfig& config);
// Sets each linear-attention layer's two fields from the map; a name the map lacks empties its
// field. Other layers and names that belong to no linear-attention layer are left alone.
void gdn_restore_all(std::vector<LayerCache>& caches, const ModelConfig& config,
                     const GdnStateMap& map);

// One layer under the bare names "conv" and "state", by the same rules.
GdnStateMap gdn_serialize(const LayerCache& cache);
void gdn_restore(LayerCache& cache, const GdnStateMap& map);

}  // namespace quon::qwen35
