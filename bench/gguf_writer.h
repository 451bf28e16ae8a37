// A minimal writer of GGUF files (version 3): typed metadata, then tensor descriptions, then
// the tensors' bytes, each aligned. Only what the benchmarks write is supported: f32 tensors,
// 4-bit blocks of 32 weights with one f16 scale ("Q4_0", value = d * (q - 8)) and with an f16
// scale and offset ("Q4_1", value = d * q + m), the latter holding affine 4-bit weights exactly.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace bench::gguf {

enum class TensorType : uint32_t { f32 = 0, f16 = 1, q4_0 = 2, q4_1 = 3 };

// Bytes of one Q4_0 block: the f16 scale, then 16 bytes holding codes j (low nibble of byte j)
// and j + 16 (high nibble of byte j).
constexpr size_t kQ4Block = 32;
constexpr size_t kQ4BlockBytes = 2 + kQ4Block / 2;

// One block from 32 codes in 0..15 and the scale's f16 bits.
void pack_q4_0(const uint8_t* codes, uint16_t scale_f16, uint8_t* out);

// A Q4_1 block: the f16 scale, the f16 offset, then the codes as in Q4_0.
constexpr size_t kQ4_1BlockBytes = 4 + kQ4Block / 2;
void pack_q4_1(const uint8_t* codes, uint16_t scale_f16, uint16_t offset_f16, uint8_t* out);

// Bytes a tensor of `ne` elements (ne[0] the contiguous axis) takes in `type`.
uint64_t tensor_bytes(const std::vector<uint64_t>& ne, TensorType type);

class Writer {
 public:
  explicit Writer(uint32_t alignment = 32) : alignment_(alignment) {}
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void add_u32(const std::string& key, uint32_t v);
  void add_f32(const std::string& key, float v);
  void add_string(const std::string& key, const std::string& v);

  // Tensors are written later in the order they are declared here.
  void declare(const std::string& name, std::vector<uint64_t> ne, TensorType type);

  // Writes the header, the metadata and the tensor descriptions; throws on an I/O error.
  void begin(const std::string& path);
  // The next declared tensor's bytes, in one or several pieces; a tensor is complete when its
  // pieces add up to its size.
  void write(const void* data, size_t n);
  // Checks that every declared tensor was written in full and closes the file.
  void finish();

 private:
  struct Info {
    std::string name;
    std::vector<uint64_t> ne;
    TensorType type;
    uint64_t offset = 0;
    uint64_t bytes = 0;
  };
  void put(const void* p, size_t n);
  void put_u32(uint32_t v) { put(&v, 4); }
  void put_u64(uint64_t v) { put(&v, 8); }
  void put_string(const std::string& s);
  void pad_to_alignment();

  uint32_t alignment_;
  std::vector<uint8_t> kv_;  // encoded key/value pairs
  uint64_t kv_count_ = 0;
  std::vector<Info> infos_;
  std::FILE* f_ = nullptr;
  std::string path_;
  uint64_t pos_ = 0;      // bytes written so far
  size_t current_ = 0;    // tensor being written
  uint64_t written_ = 0;  // bytes of it written
  uint64_t data_start_ = 0;
};

}  // namespace bench::gguf
