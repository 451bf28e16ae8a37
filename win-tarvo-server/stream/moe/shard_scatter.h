// Spreading a model directory's safetensors shards over several storage roots, round robin,
// leaving a symbolic link in place of each shard so the directory still shows every shard.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quon {

// Copies shard i of the listing to root i mod roots and links it back. The first failure ends
// the run; shards handled before it stay scattered, and running it again finishes the job.
void scatter_layer_shards(const std::string& model_dir, const std::vector<std::string>& roots);

// The directory's regular files (symbolic links followed) named "*.safetensors", in the order
// the file system lists them. An entry whose type cannot be read ends the listing; a directory
// that cannot be opened lists nothing.
std::vector<std::filesystem::path> list_safetensor_shards(const std::string& dir);

// The root at index mod roots (created when missing) joined with the shard's file name.
std::filesystem::path shard_dest_path(const std::filesystem::path& shard,
                                      const std::vector<std::string>& roots, uint64_t index);

// Copies src to a temporary name beside dst and renames it into place once whole, so that dst
// never names a partial copy. An existing dst is kept as it is.
void copy_shard_file(const std::filesystem::path& src, const std::filesystem::path& dst);

// Replaces path (left alone when it is a symbolic link already) by a link to target. A regular
// file is only removed when the target has its size.
void replace_with_symlink(const std::filesystem::path& path, const std::filesystem::path& target);

}  // namespace quon
