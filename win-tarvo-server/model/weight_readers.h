// Stand-alone readers of whole safetensors and GGUF files into host tensors, without the array
// framework, and the safetensors header field readers that weight streaming shares.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "win-tarvo-server/foundation/host_tensor.h"

namespace quon {

using HostTensorMap = std::unordered_map<std::string, Tensor>;

// Every failure throws std::runtime_error with a "load_safetensors: " prefix, including a header
// or data span that lies outside the file.
HostTensorMap load_safetensors(const std::string& path);
// The same over an open binary stream positioned at the file's start.
HostTensorMap load_safetensors_from(std::istream& in);
// Reads at most one tensor of the entry whose quoted "dtype" key is at `pos`, and moves `pos` on.
// `file_size` bounds every span and allocation.
void load_safetensors_entry(std::istream& in, const std::string& header, size_t& pos,
                            uint64_t data_start, uint64_t file_size, HostTensorMap& out);
DType safetensors_dtype(const std::string& dtype);

namespace safetensors {
std::string json_str_val(const std::string& json, const std::string& key);
std::pair<uint64_t, uint64_t> json_offsets(const std::string& json, const std::string& key);
std::vector<uint64_t> json_shape(const std::string& json, const std::string& key);
}  // namespace safetensors

enum class GGUFType : uint32_t {
  UINT8 = 0,
  INT8 = 1,
  UINT16 = 2,
  INT16 = 3,
  UINT32 = 4,
  INT32 = 5,
  FLOAT32 = 6,
  BOOL = 7,
  STRING = 8,
  ARRAY = 9,
  UINT64 = 10,
  INT64 = 11,
  FLOAT64 = 12,
};

struct GGUFTensorInfo {
  std::string name;
  std::vector<uint64_t> dims;  // innermost first, as stored
  uint32_t type = 0;
  uint64_t offset = 0;
};

// GGUF version 3. Every failure throws std::runtime_error with a "load_gguf: " prefix: counts,
// lengths, offsets and sizes are checked against the file before they are used.
HostTensorMap load_gguf(const std::string& path);
HostTensorMap load_gguf_from(std::istream& in);
void gguf_read_header(std::istream& in, uint64_t& tensor_count, uint64_t& kv_count);
// Skips the metadata; returns the data alignment (general.alignment, 32 when absent).
uint64_t gguf_skip_kv(std::istream& in, uint64_t kv_count);
void skip_gguf_value(std::istream& in, GGUFType type, int depth = 0);
std::string read_gguf_string(std::istream& in);
std::vector<GGUFTensorInfo> gguf_read_infos(std::istream& in, uint64_t tensor_count);
HostTensorMap gguf_read_data(std::istream& in, const std::vector<GGUFTensorInfo>& infos,
                             uint64_t alignment = 32);
// Throws for a GGML type the reader does not accept.
DType ggml_type_to_quon(uint32_t type);
// Bytes of a tensor of `type` with these dimensions (block layout for the quantised types).
uint64_t ggml_tensor_bytes(uint32_t type, const std::vector<uint64_t>& dims,
                           const std::string& name);

}  // namespace quon
