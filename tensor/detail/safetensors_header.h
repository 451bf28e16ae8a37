// Parsing and validation of a safetensors file's header, apart from any file I/O so that it
// can be fuzzed directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tensor/array.h"

namespace tensor::detail {

struct TensorEntry {
  std::string name;
  Dtype dtype = float32;
  Shape shape;
  uint64_t begin = 0;  // byte offsets into the data section
  uint64_t end = 0;
};

struct SafetensorsIndex {
  uint64_t data_start = 0;  // byte offset of the data section in the file
  std::vector<TensorEntry> tensors;
  std::map<std::string, std::string> metadata;
};

// Reads the 8-byte length, the JSON header and checks every tensor against the file's size:
// ranges inside the data section, byte count = elements × itemsize, no overlaps, no overflow.
// Throws std::runtime_error with a message that says what is wrong.
SafetensorsIndex parse_safetensors(const uint8_t* file, size_t size);

const char* safetensors_dtype_name(Dtype t);

}  // namespace tensor::detail
