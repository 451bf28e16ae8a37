// The safetensors shards of a model directory: those its index names, or the "model-*" shards
// beside an index without a usable weight map, or the single "model.safetensors".
#pragma once

#include <string>
#include <vector>

namespace quon {

// Shard paths (directory + "/" + file name, ascending). Throws std::runtime_error for a
// directory with pickle weights only or with no weights at all, and for a bad index.
std::vector<std::string> enumerate_source_shards(const std::string& model_dir);
// True when model.safetensors.index.json exists and at least one shard was found; the paths are
// appended to `out`. Throws for a weight-map value that is not a non-empty string and for a
// mapped name that is not an existing plain ".safetensors" file of the directory.
bool enumerate_index_shards(const std::string& model_dir, std::vector<std::string>& out);

}  // namespace quon
