// Expert tensor locations in a shard and positional slab reads of their bytes.
#include "win-tarvo-server/stream/moe/slab_reader.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "win-tarvo-server/foundation/os.h"
#include "win-tarvo-server/model/weight_readers.h"

namespace quon {

namespace {

// The largest position a signed 64-bit file offset can express; read() refuses spans that start or
// end beyond it.
constexpr uint64_t kMaxOffset = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// Closes the descriptor on every way out of the header read.
struct Fd {
  int fd;
  ~Fd() { os::close_fd(fd); }
};

}  // namespace

// The file starts with an 8-byte little-endian header length, followed by the JSON header and then
// the tensor bytes. Both outputs are assigned only after every read has succeeded, so a false
// return leaves the caller's values alone.
bool slab_read_header(const std::string& path, std::string& header, uint64_t& payload_start) {
  Fd f{os::open_read(path)};
  if (f.fd < 0) return false;
  uint8_t raw[8];
  if (os::pread(f.fd, raw, 8, 0) != 8) return false;
  uint64_t n = 0;
  // Going from the last byte to the first decodes little-endian on any host. Bytes 10 01 followed
  // by six zeros (hex) give 272, so the payload starts at 280.
  for (int i = 7; i >= 0; --i) n = (n << 8) | raw[i];
  // The length comes from the file, so it is bounded before it sizes an allocation.
  if (n < 1 || n > kSlabMaxHeaderBytes) return false;
  std::string text(static_cast<size_t>(n), '\0');
  if (os::pread(f.fd, text.data(), n, 8) != static_cast<int64_t>(n)) return false;
  header = std::move(text);
  payload_start = n + 8;
  return true;
}

// This is a text search, not a JSON parse: the quoted name must be followed directly by its colon.
// The opening quote stops a name from matching the tail of a longer one.
bool slab_find_object(const std::string& header, const std::string& name, std::string& object) {
  if (header.empty()) return false;
  const std::string key = "\"" + name + "\":";
  const size_t at = header.find(key);
  if (at == std::string::npos) return false;
  const size_t after = at + key.size();
  if (after >= header.size()) return false;
  const size_t open = header.find('{', after);
  if (open == std::string::npos) return false;
  int64_t depth = 0;
  for (size_t i = open; i < header.size(); ++i) {
    if (header[i] == '{') {
      ++depth;
    } else if (header[i] == '}') {
      // Depth returns to zero at the brace that closes the first one, so nested objects stay
      // inside the result. Text that ends earlier gives false.
      if (--depth == 0) {
        object = header.substr(open, i - open + 1);
        return true;
      }
    }
  }
  return false;
}

// Names absent from the header are skipped, so the result can be shorter than the request; match
// entries by name, not by index. An unreadable header gives an empty list.
std::vector<ExpertTensorSpec> expert_tensor_specs(const std::string& path,
                                                  const std::vector<std::string>& names) {
  std::vector<ExpertTensorSpec> out;
  std::string header;
  uint64_t payload = 0;
  if (!slab_read_header(path, header, payload)) return out;
  std::string object;
  for (const std::string& name : names) {
    if (!slab_find_object(header, name, object)) continue;
    // Offsets in the header count from the payload start. With the payload at 280, offsets 64 and
    // 192 become file offset 344 and 128 bytes.
    const auto [begin, end] = safetensors::json_offsets(object, "data_offsets");
    out.push_back({name, payload + begin, end - begin});
  }
  return out;
}

// Sorts the tensors by offset and finds the one span that covers them all. Tensors at 100 (50
// bytes) and 150 (30 bytes) give 100 to 180. Moving the second to 160 clears contiguous and
// extends the span to 190, gap included.
SlabPlan coalesce_expert(std::vector<ExpertTensorSpec> specs) {
  SlabPlan plan;
  if (specs.empty()) return plan;
  std::sort(specs.begin(), specs.end(),
            [](const ExpertTensorSpec& a, const ExpertTensorSpec& b) { return a.offset < b.offset; });
  plan.specs = std::move(specs);
  plan.begin = plan.end = plan.specs.front().offset;
  uint64_t next = plan.begin;
  for (const ExpertTensorSpec& s : plan.specs) {
    if (s.offset != next) plan.contiguous = false;
    // Tested by subtraction because the sum itself would wrap. The end is pinned to the maximum
    // instead, which makes a span that read() refuses.
    if (s.nbytes > std::numeric_limits<uint64_t>::max() - s.offset) {
      plan.contiguous = false;
      plan.end = std::numeric_limits<uint64_t>::max();
    } else {
      next = s.offset + s.nbytes;
      // A tensor lying inside an earlier one ends sooner, so the end must not move back.
      plan.end = std::max(plan.end, next);
    }
  }
  return plan;
}

// A failed open does not throw; it leaves a negative descriptor, and every read() then returns
// false.
SlabReader::SlabReader(std::string path, bool direct, uint64_t max_span)
    : path_(std::move(path)), direct_(direct), max_span_(max_span) {
  fd_ = os::open_read(path_);
  if (fd_ >= 0 && direct_) os::set_uncached(fd_);
}

SlabReader::~SlabReader() { os::close_fd(fd_); }

bool SlabReader::read(const SlabPlan& plan) {
  if (fd_ < 0) return false;
  const auto len = static_cast<int64_t>(plan.end - plan.begin);
  // A span longer than the signed maximum turns negative in the cast and is caught here.
  if (plan.begin > kMaxOffset || len < 0) return false;
  if (static_cast<uint64_t>(len) > max_span_) return false;
  if (static_cast<uint64_t>(len) > kMaxOffset - plan.begin) return false;
  if (len == 0) {
    span_offset_ = plan.begin;
    span_len_ = 0;
    return true;
  }
  const auto n = static_cast<uint64_t>(len);
  // The buffer only grows, so its size says nothing about how much of it is current; span_len_
  // does. Growth may move the storage, which invalidates pointers that view() gave out earlier.
  if (buffer_.size() < n) buffer_.resize(static_cast<size_t>(n));
  const int64_t got = os::pread(fd_, buffer_.data(), n, plan.begin);
  if (direct_) os::set_uncached(fd_, plan.begin, n);
  if (got != len) return false;
  span_offset_ = plan.begin;
  span_len_ = n;
  return true;
}

// Returns a pointer into the reader's own buffer, without copying, so it must be used before the
// next read().
const uint8_t* SlabReader::view(const ExpertTensorSpec& spec) const {
  if (spec.offset < span_offset_) return nullptr;
  const uint64_t into = spec.offset - span_offset_;
  // The first test keeps the subtraction from wrapping. For a span of 100 bytes at 1000, a tensor
  // at 1060 fits with 40 bytes but not with 41.
  if (into > span_len_ || span_len_ - into < spec.nbytes) return nullptr;
  if (buffer_.empty()) return nullptr;
  return buffer_.data() + into;
}

// Here like supplies only the shape and type, and offset is where its row 0 lies in the file. For
// 10 rows of 32 bytes, first 3 and count 2 read 64 bytes from offset + 96.
mx::array pread_rows(SlabReader& reader, uint64_t offset, const mx::array& like, int64_t first,
                     int32_t count) {
  const int64_t rows = like.shape(0);
  // As count is at least 1, an array with no rows is refused here too, before the division by
  // rows.
  if (count < 1 || first < 0 || first + count > rows) {
    throw std::runtime_error("pread_rows: row range out of bounds");
  }
  const uint64_t row_bytes = like.nbytes() / static_cast<uint64_t>(rows);
  const uint64_t bytes = static_cast<uint64_t>(count) * row_bytes;
  const ExpertTensorSpec spec{"", offset + static_cast<uint64_t>(first) * row_bytes, bytes};
  if (!reader.read(coalesce_expert({spec}))) throw std::runtime_error("pread_rows: read failed");
  const uint8_t* src = reader.view(spec);
  if (src == nullptr) throw std::runtime_error("pread_rows: view out of span");
  mx::Shape shape = like.shape();
  shape[0] = count;
  // The rows are copied into an allocation of their own because the reader reuses its buffer.
  mx::allocator::Buffer buffer = mx::allocator::malloc(static_cast<size_t>(bytes));
  if (bytes > 0) std::memcpy(buffer.ptr, src, static_cast<size_t>(bytes));
  try {
    return mx::array(buffer, std::move(shape), like.dtype());
  } catch (...) {
    // If the constructor throws, no array has taken over the buffer, so it is released here.
    mx::allocator::free(buffer);
    throw;
  }
}

}  // namespace quon
