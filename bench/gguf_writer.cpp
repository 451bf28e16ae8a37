/*
 * Streams a GGUF file from front to back and never seeks. Metadata gathers in memory as encoded
 * bytes, and each declared tensor gets its offset at once, so the full header can go out before
 * any tensor data is at hand. The calls run in a fixed order: metadata and declarations, begin,
 * write for the tensors' bytes in declaration order, then finish. Numbers are copied in the host's
 * byte order, so a little-endian host yields a little-endian file.
 */
#include "bench/gguf_writer.h"

#include <cstring>
#include <stdexcept>

namespace bench::gguf {

namespace {

// Metadata value types of the format.
constexpr uint32_t kTypeU32 = 4;
constexpr uint32_t kTypeF32 = 6;
constexpr uint32_t kTypeString = 8;

void append(std::vector<uint8_t>& out, const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  out.insert(out.end(), b, b + n);
}

// Strings carry a 64-bit length in front and no terminator.
void append_string(std::vector<uint8_t>& out, const std::string& s) {
  const uint64_t n = s.size();
  append(out, &n, 8);
  append(out, s.data(), s.size());
}

}  // namespace

// The mask keeps a code above 15 from spilling into its neighbour's nibble. With codes[0] = 3 and
// codes[16] = 10, out[2] becomes 0xA3.
void pack_q4_0(const uint8_t* codes, uint16_t scale_f16, uint8_t* out) {
  std::memcpy(out, &scale_f16, 2);
  for (size_t j = 0; j < kQ4Block / 2; ++j) {
    out[2 + j] = static_cast<uint8_t>((codes[j] & 15) | ((codes[j + kQ4Block / 2] & 15) << 4));
  }
}

void pack_q4_1(const uint8_t* codes, uint16_t scale_f16, uint16_t offset_f16, uint8_t* out) {
  std::memcpy(out, &scale_f16, 2);
  std::memcpy(out + 2, &offset_f16, 2);
  for (size_t j = 0; j < kQ4Block / 2; ++j) {
    out[4 + j] = static_cast<uint8_t>((codes[j] & 15) | ((codes[j + kQ4Block / 2] & 15) << 4));
  }
}

uint64_t tensor_bytes(const std::vector<uint64_t>& ne, TensorType type) {
  uint64_t n = 1;
  for (uint64_t d : ne) n *= d;
  switch (type) {
    case TensorType::f32:
      return n * 4;
    case TensorType::f16:
      return n * 2;
    case TensorType::q4_0:
    case TensorType::q4_1:
      // Blocks run along ne[0], so it alone must divide by 32. A {64, 10} tensor has 20 blocks:
      // 360 bytes as q4_0, 400 as q4_1.
      if (ne.empty() || ne[0] % kQ4Block != 0) {
        throw std::invalid_argument("gguf: a 4-bit row must be a whole number of blocks");
      }
      return n / kQ4Block * (type == TensorType::q4_0 ? kQ4BlockBytes : kQ4_1BlockBytes);
  }
  throw std::invalid_argument("gguf: unknown tensor type");
}

Writer::~Writer() {
  if (f_ != nullptr) std::fclose(f_);
}

// The pairs are counted because the header states their number ahead of them; begin writes both
// once, so metadata has to be added before it.
void Writer::add_u32(const std::string& key, uint32_t v) {
  append_string(kv_, key);
  append(kv_, &kTypeU32, 4);
  append(kv_, &v, 4);
  ++kv_count_;
}

void Writer::add_f32(const std::string& key, float v) {
  append_string(kv_, key);
  append(kv_, &kTypeF32, 4);
  append(kv_, &v, 4);
  ++kv_count_;
}

void Writer::add_string(const std::string& key, const std::string& v) {
  append_string(kv_, key);
  append(kv_, &kTypeString, 4);
  append_string(kv_, v);
  ++kv_count_;
}

void Writer::declare(const std::string& name, std::vector<uint64_t> ne, TensorType type) {
  if (f_ != nullptr) throw std::logic_error("gguf: declare after begin");
  Info info{name, std::move(ne), type};
  info.bytes = tensor_bytes(info.ne, type);
  uint64_t offset = 0;
  if (!infos_.empty()) {
    const Info& last = infos_.back();
    // Rounds the previous tensor's end up to the alignment: 360 bytes from offset 0 with alignment
    // 32 put the next tensor at 384.
    offset = (last.offset + last.bytes + alignment_ - 1) / alignment_ * alignment_;
  }
  info.offset = offset;
  infos_.push_back(std::move(info));
}

void Writer::put(const void* p, size_t n) {
  if (n != 0 && std::fwrite(p, 1, n, f_) != n) {
    throw std::runtime_error("gguf: cannot write " + path_);
  }
  pos_ += n;
}

void Writer::put_string(const std::string& s) {
  put_u64(s.size());
  put(s.data(), s.size());
}

void Writer::pad_to_alignment() {
  static const uint8_t zeros[64] = {};
  // At position 100 with alignment 32 this writes 28 zeros; an alignment above 64 takes several
  // rounds.
  while (pos_ % alignment_ != 0) {
    put(zeros, std::min<uint64_t>(sizeof zeros, alignment_ - pos_ % alignment_));
  }
}

void Writer::begin(const std::string& path) {
  path_ = path;
  f_ = std::fopen(path.c_str(), "wb");
  if (f_ == nullptr) throw std::runtime_error("gguf: cannot create " + path);
  put("GGUF", 4);
  put_u32(3);
  put_u64(infos_.size());
  put_u64(kv_count_);
  put(kv_.data(), kv_.size());
  for (const Info& info : infos_) {
    put_string(info.name);
    put_u32(static_cast<uint32_t>(info.ne.size()));
    for (uint64_t d : info.ne) put_u64(d);
    put_u32(static_cast<uint32_t>(info.type));
    put_u64(info.offset);
  }
  pad_to_alignment();
  // Tensor offsets count from here, not from the start of the file.
  data_start_ = pos_;
}

void Writer::write(const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  // One call may end a tensor and start the next, so the input is cut at tensor boundaries.
  while (n > 0) {
    if (current_ >= infos_.size()) throw std::logic_error("gguf: more bytes than declared");
    const Info& info = infos_[current_];
    if (written_ == 0) {
      pad_to_alignment();
      // Compares the real position with the offset already written in the header.
      if (pos_ - data_start_ != info.offset) throw std::logic_error("gguf: offset mismatch");
    }
    const size_t take = static_cast<size_t>(std::min<uint64_t>(n, info.bytes - written_));
    put(p, take);
    p += take;
    n -= take;
    written_ += take;
    if (written_ == info.bytes) {
      ++current_;
      written_ = 0;
    }
  }
}

void Writer::finish() {
  if (current_ != infos_.size() || written_ != 0) {
    throw std::logic_error("gguf: not every declared tensor was written");
  }
  // Closing flushes buffered bytes, so a failed write can first show here. The handle is cleared
  // either way, which keeps the destructor from closing it twice.
  if (std::fclose(f_) != 0) {
    f_ = nullptr;
    throw std::runtime_error("gguf: cannot close " + path_);
  }
  f_ = nullptr;
}

}  // namespace bench::gguf
