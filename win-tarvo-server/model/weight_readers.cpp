// Safetensors and GGUF readers into host tensors.
#include "win-tarvo-server/model/weight_readers.h"

#include <fstream>
#include <limits>
#include <stdexcept>

namespace quon {

namespace {

// Decodes safetensors and GGUF streams into a HostTensorMap, copying tensor bytes into host
// buffers. Both paths compare declared lengths, counts and offsets with the stream's size before
// relying on them, and throw std::runtime_error on a mismatch. The safetensors header is searched
// as text, hopping from one "dtype" key to the next. GGUF is sequential: header, metadata, tensor
// records and data must be read in that order, since each step starts where the previous one left
// the stream. In both formats the first tensor of a repeated name is kept.
uint64_t stream_size(std::istream& in) {
  const auto here = in.tellg();
  in.seekg(0, std::ios::end);
  const auto end = in.tellg();
  in.seekg(here);
  return end < 0 ? 0 : static_cast<uint64_t>(end);
}

// A failed stream reports position -1 and gives 0 here, so the length checks built on this refuse
// any claim above zero.
uint64_t remaining(std::istream& in) {
  const auto here = in.tellg();
  if (here < 0) return 0;
  const uint64_t size = stream_size(in);
  return size > static_cast<uint64_t>(here) ? size - static_cast<uint64_t>(here) : 0;
}

// Builds the value lowest byte first, so the result does not depend on the host's byte order:
// bytes 2C 01 00 00 give 44 + 1 * 256 = 300. A short read throws, and what names the field in the
// message.
template <typename T>
T read_le(std::istream& in, const char* what) {
  unsigned char b[sizeof(T)];
  if (!in.read(reinterpret_cast<char*>(b), sizeof b)) {
    throw std::runtime_error(std::string("load_gguf: truncated ") + what);
  }
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(b[i]) << (8 * i));
  return v;
}

[[noreturn]] void st_fail(const std::string& msg) {
  throw std::runtime_error("load_safetensors: " + msg);
}
[[noreturn]] void gguf_fail(const std::string& msg) {
  throw std::runtime_error("load_gguf: " + msg);
}

}  // namespace

// ---------------------------------------------------------------------------- safetensors

DType safetensors_dtype(const std::string& d) {
  if (d == "F16") return DType::F16;
  if (d == "BF16") return DType::BF16;
  return DType::F32;
}

namespace safetensors {

// Finds the quoted key, the next colon, then the text between the next two quotes:
// {"dtype":"BF16"} with key dtype gives BF16. The first match wins, so callers pass one tensor's
// object and not the whole header. A missing key, colon or opening quote gives an empty string.
std::string json_str_val(const std::string& json, const std::string& key) {
  const std::string needle = "\"" + key + "\"";
  if (json.empty() || json.size() < needle.size()) return "";
  const size_t k = json.find(needle);
  if (k == std::string::npos) return "";
  const size_t colon = json.find(':', k + needle.size());
  if (colon == std::string::npos) return "";
  const size_t q1 = json.find('"', colon + 1);
  if (q1 == std::string::npos) return "";
  const size_t q2 = json.find('"', q1 + 1);
  return json.substr(q1 + 1, q2 == std::string::npos ? std::string::npos : q2 - q1 - 1);
}

namespace {
// The text between the '[' at or after the key and the next ']'; false without key or '['.
bool bracket_list(const std::string& json, const std::string& key, std::string& list) {
  const std::string needle = "\"" + key + "\"";
  const size_t k = json.find(needle);
  if (k == std::string::npos) return false;
  const size_t open = json.find('[', k);
  if (open == std::string::npos) return false;
  const size_t close = json.find(']', open + 1);
  list = json.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
  return true;
}
}  // namespace

// [16, 48] gives {16, 48}, as std::stoull skips the blank after the comma. A missing key or comma
// gives the empty range {0, 0}; text that is not a number makes std::stoull throw.
std::pair<uint64_t, uint64_t> json_offsets(const std::string& json, const std::string& key) {
  std::string list;
  if (!bracket_list(json, key, list)) return {0, 0};
  const size_t comma = list.find(',');
  if (comma == std::string::npos) return {0, 0};
  return {std::stoull(list.substr(0, comma)), std::stoull(list.substr(comma + 1))};
}

// Each run of digits becomes one dimension, so [8, 1, 4] gives three. Both [] and a missing key
// give an empty vector.
std::vector<uint64_t> json_shape(const std::string& json, const std::string& key) {
  std::vector<uint64_t> out;
  std::string list;
  if (!bracket_list(json, key, list)) return out;
  size_t i = 0;
  while (i < list.size()) {
    const char c = list[i];
    if (c >= '0' && c <= '9') {
      size_t j = i;
      while (j < list.size() && list[j] >= '0' && list[j] <= '9') ++j;
      out.push_back(std::stoull(list.substr(i, j - i)));
      i = j;
    } else {
      ++i;  // commas, spaces and anything else are passed over
    }
  }
  return out;
}

}  // namespace safetensors

// On entry pos is at a "dtype" key. It moves one character on at once, so a skipped entry still
// lets the caller's search advance, and past the closing brace once the tensor is stored.
void load_safetensors_entry(std::istream& in, const std::string& header, size_t& pos,
                            uint64_t data_start, uint64_t file_size, HostTensorMap& out) {
  const size_t p = pos;
  pos = p + 1;
  if (p < 3) return;
  // Steps back over the brace and colon to the name's closing quote. In "w":{"dtype" the key
  // starts at 5, so the search starts at 2, finds the opening quote at 0 and takes the one
  // character between.
  const size_t close = header.rfind('"', p - 3);
  if (close == std::string::npos || close == 0) return;
  const size_t open = header.rfind('"', close - 1);
  if (open == std::string::npos) return;
  const std::string name = header.substr(open + 1, close - open - 1);
  if (name == "__metadata__") return;
  const size_t obj_begin = header.rfind('{', p);
  const size_t obj_end = header.find('}', p);
  if (obj_begin == std::string::npos || obj_end == std::string::npos) return;
  const std::string obj = header.substr(obj_begin, obj_end - obj_begin + 1);
  const std::string dtype = safetensors::json_str_val(obj, "dtype");
  std::vector<uint64_t> shape = safetensors::json_shape(obj, "shape");
  const auto [begin, end] = safetensors::json_offsets(obj, "data_offsets");
  // Offsets count from data_start, which load_safetensors_from has checked against the file size,
  // so the subtraction cannot wrap.
  if (begin > end || end > file_size - data_start) {
    st_fail("data offsets of '" + name + "' lie outside the file");
  }
  uint64_t numel = 0;
  try {
    numel = shape_numel(shape);
  } catch (const std::length_error&) {
    st_fail("shape of '" + name + "' overflows");
  }
  const DType dt = safetensors_dtype(dtype);
  // Dividing the file size avoids overflow in numel times the element size, and the test comes
  // before a tensor of that size is built.
  if (numel > file_size / dtype_size(dt)) st_fail("shape of '" + name + "' exceeds the file");
  Tensor t(std::move(shape), dt);
  // Bounded by both the declared range and the tensor's buffer: a 16-byte range for a 12-byte
  // tensor reads 12.
  const uint64_t n = std::min(end - begin, t.nbytes());
  if (n > 0) {
    // An earlier read may have left failure flags set, and a stream in that state would not seek.
    in.clear();
    in.seekg(static_cast<std::streamoff>(data_start + begin));
    in.read(static_cast<char*>(t.data_ptr()), static_cast<std::streamsize>(n));
    if (static_cast<uint64_t>(in.gcount()) != n) st_fail("truncated data of '" + name + "'");
  }
  out.try_emplace(name, std::move(t));
  pos = obj_end + 1;
}

HostTensorMap load_safetensors(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("load_safetensors: cannot open " + path);
  return load_safetensors_from(in);
}

// The stream holds an 8-byte little-endian length n, n bytes of JSON, then the data; n = 100 puts
// data_start at 108.
HostTensorMap load_safetensors_from(std::istream& in) {
  const uint64_t file_size = stream_size(in);
  unsigned char b[8];
  if (!in.read(reinterpret_cast<char*>(b), 8)) st_fail("truncated header length");
  uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n |= static_cast<uint64_t>(b[i]) << (8 * i);
  // Caps the header at 64 MiB before a string of that length is allocated.
  if (n > 67108864ULL) st_fail("implausibly large header");
  // Eight bytes have just been read, so file_size - 8 does not wrap.
  if (n > file_size - 8) st_fail("header runs past the end of the file");
  std::string header(n, '\0');
  if (!in.read(header.data(), static_cast<std::streamsize>(n))) st_fail("truncated header");
  const uint64_t data_start = 8 + n;
  HostTensorMap out;
  size_t pos = 0;
  while (true) {
    const size_t at = header.find("\"dtype\"", pos);
    if (at == std::string::npos) break;
    pos = at;
    load_safetensors_entry(in, header, pos, data_start, file_size, out);
  }
  return out;
}

// ---------------------------------------------------------------------------------- GGUF

namespace {
// Bounds the recursion in skip_gguf_value, whose depth is set by the file's contents.
constexpr int kMaxArrayDepth = 8;

// One storage block: how many values it packs and how many bytes it takes. Unpacked types have one
// value per block.
struct BlockLayout {
  uint64_t values;
  uint64_t bytes;
};

// Returns {0, 0} for an unlisted type, which ggml_tensor_bytes turns into an error. Keep the cases
// in step with ggml_type_to_quon: gguf_read_data takes a tensor's size from here and its DType
// from there.
BlockLayout block_layout(uint32_t type) {
  switch (type) {
    case 0:
      return {1, 4};  // F32
    case 1:
      return {1, 2};  // F16
    case 2:
      return {32, 18};  // Q4_0: f16 scale + 16 bytes of nibbles
    case 8:
      return {32, 34};  // Q8_0: f16 scale + 32 signed bytes
    case 12:
      return {256, 144};  // Q4_K: two f16 + 12 scale bytes + 128 bytes of nibbles
    case 30:
      return {1, 2};  // BF16
    default:
      return {0, 0};
  }
}

// Returns 0 both for strings and arrays, which carry their own length, and for unknown tags, so
// callers have to tell these apart afterwards.
uint64_t fixed_value_size(uint32_t tag) {
  switch (tag) {
    case 0:
    case 1:
    case 7:
      return 1;
    case 2:
    case 3:
      return 2;
    case 4:
    case 5:
    case 6:
      return 4;
    case 10:
    case 11:
    case 12:
      return 8;
    default:
      return 0;
  }
}

void skip_bytes(std::istream& in, uint64_t n, const char* what) {
  // A seek past the end need not fail by itself, so the length is compared first.
  if (n > remaining(in)) gguf_fail(std::string("truncated ") + what);
  in.seekg(static_cast<std::streamoff>(n), std::ios::cur);
}
}  // namespace

DType ggml_type_to_quon(uint32_t type) {
  switch (type) {
    case 0:
      return DType::F32;
    case 1:
      return DType::F16;
    case 2:
      return DType::Q4_0;
    case 8:
      return DType::Q8_0;
    case 12:
      return DType::Q4_K;
    case 30:
      return DType::BF16;
    default:
      gguf_fail("unsupported tensor type " + std::to_string(type));
  }
}

// Counts whole blocks and multiplies by the bytes of one. Type 2 with dims {64, 2} has 128 values,
// which is 4 blocks of 32 and 4 * 18 = 72 bytes.
uint64_t ggml_tensor_bytes(uint32_t type, const std::vector<uint64_t>& dims,
                           const std::string& name) {
  const BlockLayout b = block_layout(type);
  if (b.values == 0)
    gguf_fail("unsupported tensor type " + std::to_string(type) + " of '" + name + "'");
  uint64_t numel = 0;
  try {
    numel = shape_numel(dims);
  } catch (const std::length_error&) {
    gguf_fail("dimensions of '" + name + "' overflow");
  }
  // dims[0] is the row length, and a block may not span two rows: {48, 2} holds 96 values, exactly
  // three blocks of 32, yet is refused because 48 is not a multiple of 32.
  if (b.values > 1 && (dims.empty() || dims[0] % b.values != 0)) {
    gguf_fail("row length of '" + name + "' is not a multiple of its block of " +
              std::to_string(b.values));
  }
  const uint64_t blocks = numel / b.values;
  if (blocks > std::numeric_limits<uint64_t>::max() / b.bytes) {
    gguf_fail("size of '" + name + "' overflows");
  }
  return blocks * b.bytes;
}

std::string read_gguf_string(std::istream& in) {
  const uint64_t len = read_le<uint64_t>(in, "string length");
  // Tested before the allocation, so a corrupt length fails here and does not request a huge
  // string.
  if (len > remaining(in)) gguf_fail("string length exceeds the file");
  std::string s(len, '\0');
  if (len > 0 && !in.read(s.data(), static_cast<std::streamsize>(len)))
    gguf_fail("truncated string");
  return s;
}

// Leaves the stream at the first metadata entry, where gguf_skip_kv has to start.
void gguf_read_header(std::istream& in, uint64_t& tensor_count, uint64_t& kv_count) {
  if (read_le<uint32_t>(in, "header") != 0x46554747u) gguf_fail("bad magic");
  const uint32_t version = read_le<uint32_t>(in, "header");
  if (version != 3)
    throw std::runtime_error("load_gguf: unsupported version " + std::to_string(version));
  tensor_count = read_le<uint64_t>(in, "header");
  kv_count = read_le<uint64_t>(in, "header");
  // Each metadata entry takes at least 12 bytes and each tensor record at least 24.
  const uint64_t left = remaining(in);
  // 12 is a key length of 8 plus a type of 4; 24 is a name length of 8, a dimension count of 4, a
  // type of 4 and an offset of 8. With 240 bytes left, at most 20 entries or 10 tensors pass.
  if (kv_count > left / 12 || tensor_count > left / 24) gguf_fail("counts exceed the file");
}

// Moves past one value without decoding it. Fixed-size values, and arrays of them, take a single
// seek; arrays of strings or of arrays are walked element by element, with depth rising by one per
// level.
void skip_gguf_value(std::istream& in, GGUFType type, int depth) {
  const uint32_t tag = static_cast<uint32_t>(type);
  if (const uint64_t n = fixed_value_size(tag)) {
    skip_bytes(in, n, "metadata value");
    return;
  }
  if (type == GGUFType::STRING) {
    const uint64_t len = read_le<uint64_t>(in, "string length");
    skip_bytes(in, len, "string");
    return;
  }
  if (type == GGUFType::ARRAY) {
    if (depth >= kMaxArrayDepth) gguf_fail("metadata arrays nested too deeply");
    const uint32_t elem = read_le<uint32_t>(in, "array type");
    const uint64_t count = read_le<uint64_t>(in, "array length");
    const uint64_t each = fixed_value_size(elem);
    if (each != 0) {
      // Comes before the multiplication below, so count * each cannot wrap round to a small
      // number.
      if (count > remaining(in) / each) gguf_fail("array length exceeds the file");
      skip_bytes(in, count * each, "array");
      return;
    }
    if (elem != 8 && elem != 9) gguf_fail("unknown metadata value type " + std::to_string(elem));
    // Strings and arrays take at least 8 and 12 bytes each.
    if (count > remaining(in) / (elem == 8 ? 8 : 12)) gguf_fail("array length exceeds the file");
    for (uint64_t i = 0; i < count; ++i)
      skip_gguf_value(in, static_cast<GGUFType>(elem), depth + 1);
    return;
  }
  gguf_fail("unknown metadata value type " + std::to_string(tag));
}

// Skips the metadata except general.alignment, which it returns; 32 applies when the key is
// absent, and a repeated key takes the last value.
uint64_t gguf_skip_kv(std::istream& in, uint64_t kv_count) {
  uint64_t alignment = 32;
  for (uint64_t i = 0; i < kv_count; ++i) {
    const std::string key = read_gguf_string(in);
    const uint32_t tag = read_le<uint32_t>(in, "metadata type");
    if (key == "general.alignment") {
      if (tag != static_cast<uint32_t>(GGUFType::UINT32))
        gguf_fail("general.alignment is not a uint32");
      const uint32_t a = read_le<uint32_t>(in, "general.alignment");
      // A power of two has one bit set: 32 & 31 is 0, while 48 & 47 is 32 and is refused. Refusing
      // 0 also keeps gguf_read_data from dividing by zero.
      if (a == 0 || (a & (a - 1)) != 0) gguf_fail("general.alignment is not a power of two");
      alignment = a;
      continue;
    }
    skip_gguf_value(in, static_cast<GGUFType>(tag));
  }
  return alignment;
}

std::vector<GGUFTensorInfo> gguf_read_infos(std::istream& in, uint64_t tensor_count) {
  std::vector<GGUFTensorInfo> infos;
  // Reserves no more records than the remaining bytes could hold, whatever count the caller
  // passes.
  infos.reserve(static_cast<size_t>(std::min<uint64_t>(tensor_count, remaining(in) / 24)));
  for (uint64_t i = 0; i < tensor_count; ++i) {
    GGUFTensorInfo info;
    info.name = read_gguf_string(in);
    const uint32_t n = read_le<uint32_t>(in, "dimension count");
    // Each dimension takes 8 bytes, so this limits the resize below to what the stream can supply.
    if (n > remaining(in) / 8) gguf_fail("dimension count exceeds the file");
    info.dims.resize(n);
    for (uint32_t d = 0; d < n; ++d) info.dims[d] = read_le<uint64_t>(in, "dimension");
    info.type = read_le<uint32_t>(in, "tensor type");
    info.offset = read_le<uint64_t>(in, "tensor offset");
    infos.push_back(std::move(info));
  }
  return infos;
}

HostTensorMap gguf_read_data(std::istream& in, const std::vector<GGUFTensorInfo>& infos,
                             uint64_t alignment) {
  // The stream must stand right after the last tensor record, because the start of the data is
  // derived from this position.
  const uint64_t here = static_cast<uint64_t>(in.tellg());
  // Rounds up to a multiple of alignment: 100 with 32 gives 131 / 32 = 4, times 32 is 128, and 128
  // itself stays 128.
  const uint64_t data_start = (here + alignment - 1) / alignment * alignment;
  const uint64_t file_size = stream_size(in);
  HostTensorMap out;
  for (const auto& info : infos) {
    const uint64_t bytes = ggml_tensor_bytes(info.type, info.dims, info.name);
    // The order of the tests matters: each one establishes that the subtraction in the next cannot
    // wrap.
    if (data_start > file_size || info.offset > file_size - data_start ||
        bytes > file_size - data_start - info.offset) {
      gguf_fail("data of '" + info.name + "' lies outside the file");
    }
    Tensor t(info.dims, ggml_type_to_quon(info.type), bytes);
    if (bytes > 0) {
      // Tensors may lie in any order in the data section, so each read clears the flags and seeks
      // to its own offset.
      in.clear();
      in.seekg(static_cast<std::streamoff>(data_start + info.offset));
      if (!in.read(static_cast<char*>(t.data_ptr()), static_cast<std::streamsize>(bytes))) {
        gguf_fail("truncated data of '" + info.name + "'");
      }
    }
    out.try_emplace(info.name, std::move(t));
  }
  return out;
}

HostTensorMap load_gguf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("load_gguf: cannot open " + path);
  return load_gguf_from(in);
}

// The alignment comes from the metadata but is used last, once the records are read and the data
// has to be located.
HostTensorMap load_gguf_from(std::istream& in) {
  uint64_t tensors = 0, kvs = 0;
  gguf_read_header(in, tensors, kvs);
  const uint64_t alignment = gguf_skip_kv(in, kvs);
  const auto infos = gguf_read_infos(in, tensors);
  return gguf_read_data(in, infos, alignment);
}

}  // namespace quon
