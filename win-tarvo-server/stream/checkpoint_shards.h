// The safetensors shards of a model directory (those its index names, or the "model-*" shards
// beside an index without a usable weight map, or the single "model.safetensors"), and the split
// of such a checkpoint into one shard per weight group.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "win-tarvo-server/model/layer_layout.h"
#include "win-tarvo-server/stream/st_header.h"

namespace quon {

// Shard paths (directory + "/" + file name, ascending). Throws std::runtime_error for a
// directory with pickle weights only or with no weights at all, and for a bad index.
std::vector<std::string> enumerate_source_shards(const std::string& model_dir);
// True when model.safetensors.index.json exists and at least one shard was found; the paths are
// appended to `out`. Throws for a weight-map value that is not a non-empty string and for a
// mapped name that is not an existing plain ".safetensors" file of the directory.
bool enumerate_index_shards(const std::string& model_dir, std::vector<std::string>& out);

struct SplitResult {
  std::string dir;                  // the destination, as passed
  std::vector<std::string> groups;  // every group key, ascending, complete ones included
  uint64_t total_bytes = 0;         // tensor bytes of the whole checkpoint
};

// Writes <dest>/<group>.safetensors and its ".done" marker for every weight group of the
// checkpoint in `src`, copying raw tensor bytes. A group whose shard and marker both exist is
// left alone, so an interrupted split resumes; a shard without marker is written again. Checks
// the free space for the whole checkpoint first. Throws on every failure; completed groups stay.
SplitResult split_checkpoint(const std::string& src, const std::string& dest,
                             const LayerLayout& layout);
// One group shard: the header of `entries` re-based to follow one another, then their bytes
// copied from each entry's source file. The bytes go to partial_shard_path(path), are synced and
// renamed over `path`; only then is the "<path>.done" marker written, synced and renamed into
// place the same way. A failure removes the temporary file and leaves `path` and its marker as
// they were.
void write_group_shard(const std::string& path, const std::vector<StTensorEntry>& entries);
// The temporary name under which write_group_shard writes a shard or marker: "<path>.partial".
std::string partial_shard_path(const std::string& path);

}  // namespace quon
