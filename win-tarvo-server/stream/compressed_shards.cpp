// QZ01 shard files and the int8 / NF4 block codecs.
#include "win-tarvo-server/stream/compressed_shards.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "win-tarvo-server/model/model_config.h"

namespace quon {

namespace {

// Turns float weights into block-quantized int8 or NF4 records and stores them in little-endian
// "QZ01" files, and reads and decodes them again. compress_split takes the groups in load order;
// for each, compress_group loads the tensors, widens them to float32, quantizes them and writes
// one shard. Each block is scaled by its own largest magnitude, and that scale travels with the
// codes in QuantBlock for the decoders to undo. The writer checks field ranges before opening its
// target, and the reader measures stored counts against the file length before allocating. Writer
// and reader must keep the same field order.
constexpr uint32_t kInt8Block = 2048;
// Must stay even: two NF4 codes share a byte, and an even block length keeps every block starting
// on a byte boundary.
constexpr uint32_t kNf4Block = 64;

// The position in this table is the 4-bit code written to shards, so reordering or changing
// entries changes what existing files decode to. Bit patterns pin the exact floats.
constexpr uint32_t kNf4Bits[16] = {
    0xBF800000, 0xBF3239B1, 0xBF066B30, 0xBECA3800, 0xBE91A24D, 0xBE3D2569, 0xBDBA7872, 0x00000000,
    0x3DA2FAFB, 0x3E24CAE4, 0x3E7C04E0, 0x3EAD040E, 0x3EE1A4B8, 0x3F1007AB, 0x3F3913B3, 0x3F800000,
};

// Gives the scale of the block [begin, end). The result is 0 for an empty range or a block of
// zeros, and the quantizers test for that before dividing.
float block_absmax(const float* v, uint64_t begin, uint64_t end) {
  float m = 0.0f;
  for (uint64_t i = begin; i < end; ++i) {
    const float a = std::fabs(v[i]);
    if (a > m) m = a;  // NaN compares false and is passed over
  }
  return m;
}

// Rounds up without forming a + b - 1, which could wrap for a large a. For example 2049 values in
// blocks of 2048 need 2 blocks.
uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

[[noreturn]] void read_fail(const char* what) {
  throw std::runtime_error(std::string("read_compressed_shard: ") + what);
}

// Seeks to the end and back, leaving the read position where it was. If the end cannot be told the
// size is 0, and the later count checks then reject any record with data.
uint64_t stream_size(std::istream& in) {
  const auto here = in.tellg();
  in.seekg(0, std::ios::end);
  const auto end = in.tellg();
  in.seekg(here);
  return end < 0 ? 0 : static_cast<uint64_t>(end);
}

// Bytes between the read position and the end. A failed position or one past the end gives 0
// rather than an unsigned wrap.
uint64_t remaining(std::istream& in, uint64_t file_size) {
  const auto here = in.tellg();
  if (here < 0) return 0;
  return file_size > static_cast<uint64_t>(here) ? file_size - static_cast<uint64_t>(here) : 0;
}

// Reads an unsigned little-endian field byte by byte, so the host's byte order does not matter:
// bytes 34 12 become 0x1234. A short read throws.
template <typename T>
T get_le(std::istream& in) {
  unsigned char b[sizeof(T)];
  if (!in.read(reinterpret_cast<char*>(b), sizeof b)) read_fail("truncated field");
  T v = 0;
  // The byte is widened to T before the shift, so the top byte of a 32-bit field is not shifted as
  // a signed int.
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(b[i]) << (8 * i));
  return v;
}

}  // namespace

const float kNf4Table[16] = {
    std::bit_cast<float>(kNf4Bits[0]),  std::bit_cast<float>(kNf4Bits[1]),
    std::bit_cast<float>(kNf4Bits[2]),  std::bit_cast<float>(kNf4Bits[3]),
    std::bit_cast<float>(kNf4Bits[4]),  std::bit_cast<float>(kNf4Bits[5]),
    std::bit_cast<float>(kNf4Bits[6]),  std::bit_cast<float>(kNf4Bits[7]),
    std::bit_cast<float>(kNf4Bits[8]),  std::bit_cast<float>(kNf4Bits[9]),
    std::bit_cast<float>(kNf4Bits[10]), std::bit_cast<float>(kNf4Bits[11]),
    std::bit_cast<float>(kNf4Bits[12]), std::bit_cast<float>(kNf4Bits[13]),
    std::bit_cast<float>(kNf4Bits[14]), std::bit_cast<float>(kNf4Bits[15]),
};

// ------------------------------------------------------------------------------- codecs

QuantBlock quantize_int8(const float* v, uint64_t n, std::vector<uint64_t> shape) {
  QuantBlock b;
  b.block_size = kInt8Block;
  b.format = CompressFormat::Int8;
  b.shape = std::move(shape);
  b.codes.resize(n);
  // One scale per started block: 5000 values give three, covering 2048, 2048 and 904 values.
  b.absmax.resize(ceil_div(n, kInt8Block));
  for (uint64_t j = 0; j < b.absmax.size(); ++j) {
    const uint64_t begin = j * kInt8Block, end = std::min(begin + kInt8Block, n);
    const float m = block_absmax(v, begin, end);
    b.absmax[j] = m;
    // Maps the block's largest magnitude to 127. With a maximum of 2.0 the factor is 63.5, so 0.5
    // becomes 31.75 and is stored as 32. A block of zeros gets factor 0 instead of a division by
    // zero.
    const float s = m > 0 ? 127.0f / m : 0.0f;
    for (uint64_t i = begin; i < end; ++i) {
      const float q = std::round(s * v[i]);
      // Values that are not finite have no defined code; they become 0 instead of an
      // out-of-range conversion.
      b.codes[i] = std::isfinite(q)
                       ? static_cast<uint8_t>(static_cast<int8_t>(std::clamp(q, -127.0f, 127.0f)))
                       : 0;
    }
  }
  return b;
}

// Linear search for the closest table entry. The strict comparison keeps the lower index on a tie,
// and a NaN or infinite input never compares closer, which leaves code 0.
uint8_t nearest_nf4(float x) {
  uint8_t best = 0;
  float best_d = std::numeric_limits<float>::infinity();
  for (uint8_t i = 0; i < 16; ++i) {
    const float d = std::fabs(x - kNf4Table[i]);
    if (d < best_d) {
      best_d = d;
      best = i;
    }
  }
  return best;
}

QuantBlock quantize_nf4(const float* v, uint64_t n, std::vector<uint64_t> shape) {
  QuantBlock b;
  b.block_size = kNf4Block;
  b.format = CompressFormat::Nf4;
  b.shape = std::move(shape);
  // Two codes per byte, rounded up: five values take three bytes, and the unused high half of the
  // last one stays 0.
  b.codes.assign(ceil_div(n, 2), 0);
  b.absmax.resize(ceil_div(n, kNf4Block));
  for (uint64_t j = 0; j < b.absmax.size(); ++j) {
    const uint64_t begin = j * kNf4Block, end = std::min(begin + kNf4Block, n);
    const float m = block_absmax(v, begin, end);
    b.absmax[j] = m;
    // Scales the block into -1 to 1, the range the codes are searched in; a block of zeros stays
    // at 0.
    const float s = m > 0 ? 1.0f / m : 0.0f;
    for (uint64_t i = begin; i < end; i += 2) {
      uint8_t byte = nearest_nf4(s * v[i]);
      // The first value of a pair takes the low four bits and the second the high four, so codes 3
      // and 10 pack to 0xA3. The test covers an odd count at the end of the tensor.
      if (i + 1 < end) byte |= static_cast<uint8_t>(nearest_nf4(s * v[i + 1]) << 4);
      b.codes[i / 2] = byte;
    }
  }
  return b;
}

QuantBlock quantize(const float* v, uint64_t n, CompressFormat f, std::vector<uint64_t> shape) {
  switch (f) {
    case CompressFormat::Int8:
      return quantize_int8(v, n, std::move(shape));
    case CompressFormat::Nf4:
      return quantize_nf4(v, n, std::move(shape));
    case CompressFormat::None:
      throw std::invalid_argument("quantize: CompressFormat::None is not a codec");
  }
  // Reached only for a value that is none of the enumerators, which a cast from an integer can
  // produce.
  throw std::invalid_argument("quantize: unknown CompressFormat");
}

// The output length comes from the number of codes; the shape is not consulted. Codes not covered
// by a scale, or all of them when the block size is 0, decode to 0.
std::vector<float> dequantize_int8(const QuantBlock& b) {
  std::vector<float> out(b.codes.size(), 0.0f);
  const float c = std::bit_cast<float>(0x3C010204u);
  const uint64_t bs = b.block_size;
  if (bs == 0) return out;
  for (uint64_t i = 0; i < b.absmax.size(); ++i) {
    const uint64_t begin = i * bs;
    // Surplus scales are ignored once the codes run out.
    if (begin >= out.size()) break;
    const uint64_t end = std::min<uint64_t>(begin + bs, out.size());
    for (uint64_t p = begin; p < end; ++p) {
      // The cast through int8_t restores the sign: the stored byte 0xFF is -1.
      out[p] = (static_cast<float>(static_cast<int8_t>(b.codes[p])) * b.absmax[i]) * c;
    }
  }
  return out;
}

// Takes the element count from the shape, because the code bytes cannot tell an odd count from an
// even one: three bytes with shape {5} must give 5 values, not 6. Without a shape both halves of
// every byte are decoded.
std::vector<float> dequantize_nf4(const QuantBlock& b) {
  uint64_t n = b.codes.size() * 2;
  if (!b.shape.empty()) {
    n = 1;
    // The product sticks at the maximum instead of wrapping to a small count; the limit below then
    // cuts it to what the codes hold. A zero dimension gives 0.
    for (uint64_t d : b.shape) n = (d != 0 && n > UINT64_MAX / d) ? UINT64_MAX : n * d;
  }
  // Never decode past the code bytes, whatever the shape asks for.
  n = std::min<uint64_t>(n, b.codes.size() * 2);
  std::vector<float> out(n, 0.0f);
  const uint64_t bs = b.block_size;
  if (bs == 0) return out;
  for (uint64_t i = 0; i < b.absmax.size(); ++i) {
    const uint64_t begin = i * bs;
    if (begin >= n) break;
    const uint64_t end = std::min<uint64_t>(begin + bs, n);
    for (uint64_t p = begin; p < end; ++p) {
      const uint8_t byte = b.codes[p / 2];
      // Mirrors the packing in quantize_nf4: even positions sit in the low half of the byte, odd
      // ones in the high half.
      const uint8_t idx = (p % 2 == 0) ? (byte & 0x0F) : (byte >> 4);
      out[p] = b.absmax[i] * kNf4Table[idx];
    }
  }
  return out;
}

std::vector<float> dequantize(const QuantBlock& b) {
  switch (b.format) {
    case CompressFormat::Int8:
      return dequantize_int8(b);
    case CompressFormat::Nf4:
      return dequantize_nf4(b);
    case CompressFormat::None:
      throw std::invalid_argument("dequantize: CompressFormat::None has no data");
  }
  // Also catches a format byte from a shard that matches no enumerator, since the reader casts
  // that byte as it stands.
  throw std::invalid_argument("dequantize: unknown CompressFormat");
}

// ------------------------------------------------------------------------------- files

void qz_put_u32(std::ostream& out, uint32_t v) {
  // Lowest byte first, as get_le expects: 0x01020304 is written as 04 03 02 01.
  const char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
  out.write(b, 4);
}
void qz_put_u16(std::ostream& out, uint16_t v) {
  const char b[2] = {static_cast<char>(v), static_cast<char>(v >> 8)};
  out.write(b, 2);
}
void qz_put_u8(std::ostream& out, uint8_t v) { out.put(static_cast<char>(v)); }

// Writes one record in the order qz_read_tensor consumes it. The casts to narrower fields drop
// high bits, so the tensor must have passed check_representable. The format is not part of the
// record; it stands once in the file header.
void qz_write_tensor(std::ostream& out, const std::string& name, const QuantBlock& b) {
  qz_put_u16(out, static_cast<uint16_t>(name.size()));
  out.write(name.data(), static_cast<std::streamsize>(name.size()));
  qz_put_u8(out, static_cast<uint8_t>(b.shape.size()));
  for (uint64_t d : b.shape) qz_put_u32(out, static_cast<uint32_t>(d));
  qz_put_u16(out, static_cast<uint16_t>(b.block_size));
  qz_put_u32(out, static_cast<uint32_t>(b.absmax.size()));
  // Scales are stored as their raw float bits, so they read back exactly.
  for (float f : b.absmax) qz_put_u32(out, std::bit_cast<uint32_t>(f));
  qz_put_u32(out, static_cast<uint32_t>(b.codes.size()));
  out.write(reinterpret_cast<const char*>(b.codes.data()),
            static_cast<std::streamsize>(b.codes.size()));
}

namespace {
// The format's fields cannot hold these; writing them cut would make a shard that reads back
// as a different tensor.
void check_representable(const std::string& name, const QuantBlock& b) {
  auto fail = [&](const char* why) {
    throw std::runtime_error("write_compressed_shard: tensor '" + name + "' " + why);
  };
  if (name.size() > 0xFFFF) fail("has a name longer than 65535 bytes");
  if (b.shape.size() > 0xFF) fail("has more than 255 dimensions");
  for (uint64_t d : b.shape) {
    if (d > 0xFFFFFFFFULL) fail("has a dimension of 2^32 or more");
  }
  if (b.block_size > 0xFFFF) fail("has a block size above 65535");
  if (b.absmax.size() > 0xFFFFFFFFULL || b.codes.size() > 0xFFFFFFFFULL) {
    fail("has 2^32 or more scales or code bytes");
  }
}
}  // namespace

void write_compressed_shard(const std::string& path, const QuantShard& tensors,
                            CompressFormat format) {
  // Runs over all tensors before the file is opened, because opening truncates it: a tensor that
  // does not fit leaves an existing shard untouched.
  for (const auto& [name, b] : tensors) check_representable(name, b);
  if (tensors.size() > 0xFFFFFFFFULL) {
    throw std::runtime_error("write_compressed_shard: too many tensors for " + path);
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("write_compressed_shard: cannot open " + path);
  out.write("QZ01", 4);
  qz_put_u8(out, static_cast<uint8_t>(format));
  qz_put_u32(out, static_cast<uint32_t>(tensors.size()));
  for (const auto& [name, b] : tensors) qz_write_tensor(out, name, b);
  out.flush();
  out.close();
}

// Reads the record at the current position and leaves the stream at the next one. file_size must
// be the length of this same stream, as it bounds every allocation driven by a 32-bit count.
std::pair<std::string, QuantBlock> qz_read_tensor(std::istream& in, CompressFormat format,
                                                  uint64_t file_size) {
  std::pair<std::string, QuantBlock> r;
  QuantBlock& b = r.second;
  b.format = format;
  const uint16_t len = get_le<uint16_t>(in);
  r.first.resize(len);
  if (len > 0 && !in.read(r.first.data(), len)) read_fail("truncated name");
  const uint8_t ndim = get_le<uint8_t>(in);
  b.shape.resize(ndim);
  for (auto& d : b.shape) d = get_le<uint32_t>(in);
  b.block_size = get_le<uint16_t>(in);
  const uint32_t scales = get_le<uint32_t>(in);
  // Counts are only believed as far as the file reaches.
  if (static_cast<uint64_t>(scales) * 4 > remaining(in, file_size)) read_fail("truncated absmax");
  b.absmax.resize(scales);
  for (auto& f : b.absmax) {
    unsigned char x[4];
    if (!in.read(reinterpret_cast<char*>(x), 4)) read_fail("truncated absmax");
    f = std::bit_cast<float>(
        static_cast<uint32_t>(x[0] | x[1] << 8 | x[2] << 16 | static_cast<uint32_t>(x[3]) << 24));
  }
  const uint32_t ncodes = get_le<uint32_t>(in);
  if (ncodes > remaining(in, file_size)) read_fail("truncated codes");
  b.codes.resize(ncodes);
  if (ncodes > 0 &&
      !in.read(reinterpret_cast<char*>(b.codes.data()), static_cast<std::streamsize>(ncodes))) {
    read_fail("truncated codes");
  }
  // A record whose counts disagree with its shape would decode to a tensor of another size.
  uint64_t n = 1;
  bool overflow = false;
  for (uint64_t d : b.shape) {
    // Tests by division before multiplying, since the product itself would already have wrapped.
    if (d != 0 && n > std::numeric_limits<uint64_t>::max() / d) {
      overflow = true;
      break;
    }
    n *= d;
  }
  if (!b.shape.empty() && b.block_size != 0 && !overflow &&
      (format == CompressFormat::Int8 || format == CompressFormat::Nf4)) {
    // Shape {3,5} has 15 elements: Int8 needs 15 code bytes, NF4 needs 8, and with a block size of
    // 64 either needs one scale.
    const uint64_t want_codes = format == CompressFormat::Int8 ? n : ceil_div(n, 2);
    if (want_codes != ncodes || ceil_div(n, b.block_size) != scales) {
      throw std::runtime_error("read_compressed_shard: inconsistent record '" + r.first + "'");
    }
  } else if (!b.shape.empty() && (overflow || b.block_size == 0)) {
    throw std::runtime_error("read_compressed_shard: inconsistent record '" + r.first + "'");
  }
  return r;
}

QuantShard read_compressed_shard_from(std::istream& in, const std::string& path) {
  const uint64_t file_size = stream_size(in);
  char magic[4];
  if (!in.read(magic, 4) || std::string(magic, 4) != "QZ01") {
    throw std::runtime_error("read_compressed_shard: bad magic in " + path);
  }
  const uint8_t format = get_le<uint8_t>(in);
  const uint32_t count = get_le<uint32_t>(in);
  // The 13 bytes used below are the fixed fields of an empty record: name length 2, dimension
  // count 1, block size 2, scale count 4 and code count 4. Bounding the reservation by them keeps
  // a huge stored count from reserving more than the file could fill.
  QuantShard out;
  // Each record takes at least 13 bytes.
  out.reserve(std::min<uint64_t>(count, remaining(in, file_size) / 13));
  // A count larger than the records present ends in a "truncated field" error, not in a short
  // result.
  for (uint32_t i = 0; i < count; ++i) {
    out.push_back(qz_read_tensor(in, static_cast<CompressFormat>(format), file_size));
  }
  return out;
}

QuantShard read_compressed_shard(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("read_compressed_shard: cannot open " + path);
  return read_compressed_shard_from(in, path);
}

// ------------------------------------------------------------------- checkpoint conversion

std::string dtype_name(mx::Dtype d) {
  if (d == mx::uint8) return "uint8";
  if (d == mx::uint32) return "uint32";
  if (d == mx::int8) return "int8";
  if (d == mx::int32) return "int32";
  if (d == mx::float16) return "float16";
  if (d == mx::float32) return "float32";
  if (d == mx::bfloat16) return "bfloat16";
  return "unknown";
}

std::vector<float> tensor_to_float(const std::string& name, const mx::array& a) {
  const mx::Dtype d = a.dtype();
  if (d != mx::float32 && d != mx::float16 && d != mx::bfloat16) {
    throw std::runtime_error("compress: tensor '" + name + "' is not a float dtype (" +
                             quon::dtype_name(d) +
                             "). .qz block-quantization applies to float checkpoints; an "
                             "already-quantized model's packed weights cannot be recompressed.");
  }
  // The values are read below through a plain pointer, so they must lie in row order without gaps;
  // a transposed or sliced array need not.
  mx::array f = mx::contiguous(mx::astype(a, mx::float32));
  // MLX evaluates lazily, so the data pointer may be taken only after this.
  f.eval();
  const float* p = f.data<float>();
  return std::vector<float>(p, p + f.size());
}

// Ignores case, so "NF4" selects Nf4. On an unknown name it returns false and leaves `format`
// unchanged.
bool parse_compress_name(const std::string& text, CompressFormat& format) {
  std::string s = text;
  // std::tolower is undefined for negative values, which a plain char can hold, hence the unsigned
  // cast.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (s == "none") {
    format = CompressFormat::None;
  } else if (s == "int8") {
    format = CompressFormat::Int8;
  } else if (s == "nf4") {
    format = CompressFormat::Nf4;
  } else {
    return false;
  }
  return true;
}

namespace {
// Uses the error-code overload so that a size that cannot be read does not throw; the maximum
// stands for "unknown".
uint64_t size_or_max(const std::string& path) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(path, ec);
  return ec ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(n);
}
}  // namespace

// Compresses one group and returns the source and target file sizes, headers included. All blocks
// are built in memory before the target is opened, so a tensor that is not a float type throws
// without touching a shard already there.
std::pair<uint64_t, uint64_t> compress_group(const std::string& split_dir, const std::string& group,
                                             SafetensorsPersister persister,
                                             CompressFormat format) {
  const std::string source = split_dir + "/" + group + ".safetensors";
  const std::string target = compressed_shard_path(split_dir, group, format);
  const WeightMap tensors = persister.load_layer(group);
  QuantShard blocks;
  for (const auto& [name, a] : tensors) {
    std::vector<uint64_t> shape(a.shape().begin(), a.shape().end());
    const std::vector<float> v = tensor_to_float(name, a);
    blocks.emplace_back(name, quantize(v.data(), v.size(), format, std::move(shape)));
  }
  write_compressed_shard(target, blocks, format);
  return {size_or_max(source), size_or_max(target)};
}

// Handles the groups one after another in the order trace_load_order gives, and the report lists
// them the same way. An exception from one group ends the run, with the shards of earlier groups
// already on disk.
CompressReport compress_split(const std::string& split_dir, const LayerLayout& layout,
                              const ModelConfig& config, CompressFormat format) {
  SafetensorsPersister persister(split_dir);
  CompressReport report;
  for (const std::string& group : trace_load_order(persister, layout, config)) {
    const auto [src, dst] = compress_group(split_dir, group, persister, format);
    report.groups.push_back(group);
    report.source_bytes += src;
    report.compressed_bytes += dst;
  }
  return report;
}

}  // namespace quon
