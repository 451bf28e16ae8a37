// "QZ01" compressed shards of weight groups and their two block codecs: int8 (blocks of 2048,
// one absmax scale each) and NF4 (blocks of 64, 4-bit indexes into a fixed code book).
#pragma once

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "win-tarvo-server/foundation/mx.h"
#include "win-tarvo-server/model/layer_layout.h"
#include "win-tarvo-server/stream/safetensors_persister.h"
#include "win-tarvo-server/stream/stream_settings.h"

namespace quon {

struct ModelConfig;

struct QuantBlock {
  std::vector<uint8_t> codes;
  std::vector<float> absmax;
  uint32_t block_size = 0;
  CompressFormat format = CompressFormat::None;
  std::vector<uint64_t> shape;
};

using QuantShard = std::vector<std::pair<std::string, QuantBlock>>;

// The NF4 code book as stored shards depend on it.
extern const float kNf4Table[16];

QuantBlock quantize(const float* values, uint64_t n, CompressFormat format,
                    std::vector<uint64_t> shape);
QuantBlock quantize_int8(const float* values, uint64_t n, std::vector<uint64_t> shape);
QuantBlock quantize_nf4(const float* values, uint64_t n, std::vector<uint64_t> shape);
uint8_t nearest_nf4(float x);
std::vector<float> dequantize(const QuantBlock& block);
std::vector<float> dequantize_int8(const QuantBlock& block);
std::vector<float> dequantize_nf4(const QuantBlock& block);

// Throws "write_compressed_shard: ..." for a file that cannot be opened or a tensor the format's
// fields cannot hold.
void write_compressed_shard(const std::string& path, const QuantShard& tensors,
                            CompressFormat format);
// Throws "read_compressed_shard: ..." for a missing file, a wrong signature, a record cut short,
// or a record whose counts disagree with its shape.
QuantShard read_compressed_shard(const std::string& path);
QuantShard read_compressed_shard_from(std::istream& in, const std::string& path);
void qz_write_tensor(std::ostream& out, const std::string& name, const QuantBlock& block);
std::pair<std::string, QuantBlock> qz_read_tensor(std::istream& in, CompressFormat format,
                                                  uint64_t file_size);
void qz_put_u32(std::ostream& out, uint32_t v);
void qz_put_u16(std::ostream& out, uint16_t v);
void qz_put_u8(std::ostream& out, uint8_t v);

struct CompressReport {
  std::vector<std::string> groups;
  uint64_t source_bytes = 0;
  uint64_t compressed_bytes = 0;
};

CompressReport compress_split(const std::string& split_dir, const LayerLayout& layout,
                              const ModelConfig& config, CompressFormat format);
std::pair<uint64_t, uint64_t> compress_group(const std::string& split_dir, const std::string& group,
                                             SafetensorsPersister persister, CompressFormat format);
std::vector<float> tensor_to_float(const std::string& name, const mx::array& a);
std::string dtype_name(mx::Dtype dtype);
bool parse_compress_name(const std::string& text, CompressFormat& format);

}  // namespace quon
