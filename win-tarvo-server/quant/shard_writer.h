// The output files of the checkpoint tools: one safetensors shard from in-memory tensor records,
// in one fixed form (entries in list order, the metadata object last, the header padded with
// spaces so that the data starts at a multiple of 8), and the
// shard index that maps every tensor name to the file of the directory that holds it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace quon::qck {

// One tensor to write. Nothing is checked: `data` must hold the product of the dimensions times
// the element size of `dtype`.
struct OutBlob {
  std::string name;
  std::string dtype;  // the safetensors dtype text ("U32", "BF16", ...), written as it is
  std::vector<uint64_t> shape;
  std::vector<uint8_t> data;
};

// Tensor name to shard file name, ordered byte-wise by name.
using ShardMap = std::map<std::string, std::string>;

// The header text of a shard holding `blobs` back to back in list order. Names and dtype texts
// are written as JSON strings (ordinary names come out unchanged).
std::string shard_header(const std::vector<OutBlob>& blobs);

// Writes `path`: the 8-byte header length, the padded header, then every record's bytes, under
// a temporary name renamed to `path` once complete (see OutputFile). Throws std::runtime_error
// "write_shard: cannot create <path>: <reason>" when the file cannot be created and
// "<path>: <reason>" when a write or the close fails; no partial file stays. Only then, and only
// when `weight_map` is given, every record's name is mapped to the last component of `path`.
void write_shard(const std::string& path, const std::vector<OutBlob>& blobs,
                 ShardMap* weight_map = nullptr);

// Writes <dir>/model.safetensors.index.json: {"weight_map":{...}} in compact JSON, no trailing
// newline. Throws std::runtime_error naming the file when it cannot be created, written or closed.
void write_checkpoint_index(const std::string& dir, const ShardMap& weight_map);

// Writes `text` to `path` in the same way: a file that cannot be created throws "<what>: cannot
// create <path>: <reason>", one that cannot be written or closed "<path>: <reason>".
void write_text_file_checked(const std::string& path, const std::string& text,
                             const std::string& what);

}  // namespace quon::qck
