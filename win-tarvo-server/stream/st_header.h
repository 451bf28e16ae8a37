// The header of a safetensors file, read without loading any tensor (which tensors it holds and
// where their bytes lie), and the header written in front of a group shard.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quon {

struct StTensorEntry {
  std::string name;
  std::string dtype;            // as written ("F16", "BF16", ...), not interpreted
  std::vector<uint64_t> shape;  // empty for a scalar
  uint64_t begin = 0;           // "data_offsets", relative to the start of the tensor data
  uint64_t end = 0;             // exclusive
  std::string file;             // the path the entry was read from, as passed
};

// The tensors of the file in header order, "__metadata__" left out. Throws std::runtime_error
// "read_st_header: <what> " + path for a file that cannot be opened, a header length outside
// 1..64 MiB, a header cut short, a file shorter than its header, or a tensor whose offsets are
// reversed or lie beyond the tensor data.
std::vector<StTensorEntry> read_st_header(const std::string& path);
// The header text; `payload_bytes` receives the size of the tensor data that follows it.
std::string read_st_header_bytes(const std::string& path, uint64_t& payload_bytes);
// Scans the header text for its tensor objects (each a brace pair holding no braces of its own).
std::vector<StTensorEntry> parse_st_header_json(const std::string& header, const std::string& path,
                                                uint64_t payload_bytes);

namespace ckpt {
// The header of a shard holding `entries` back to back in list order: no white space, no
// escaping, offsets re-based from 0, "__metadata__":{"format":"pt"} last.
std::string build_header(const std::vector<StTensorEntry>& entries);
}  // namespace ckpt

}  // namespace quon
