// Positional reads of expert rows straight from a safetensors shard: where named tensors lie
// (a light scan of the header text, no JSON parse), one read span planned over a set of tensor
// locations, a reader that reads spans into a buffer it reuses, and a range of a tensor's rows
// read into a new array.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "win-tarvo-server/foundation/mx.h"

namespace quon {

// Header lengths outside 1 .. 64 MiB are refused.
constexpr uint64_t kSlabMaxHeaderBytes = 67108864;

struct ExpertTensorSpec {
  std::string name;
  uint64_t offset = 0;  // absolute file offset of the tensor's first byte
  uint64_t nbytes = 0;
};

struct SlabPlan {
  std::vector<ExpertTensorSpec> specs;  // ascending by offset
  uint64_t begin = 0;                   // the lowest offset
  uint64_t end = 0;                     // the highest offset + nbytes, exclusive
  bool contiguous = true;               // every spec starts where the one before it ends
};

// The header text and the payload start (8 + header length) of a shard; false when the file
// cannot be read, is shorter than its header, or its header length is outside 1 .. 64 MiB.
bool slab_read_header(const std::string& path, std::string& header, uint64_t& payload_start);
// The JSON object text of the tensor `name`: found by its quoted name followed by a colon, the
// object's end by brace counting (string quoting is not looked at). False when absent.
bool slab_find_object(const std::string& header, const std::string& name, std::string& object);
// The locations of the named tensors, in the order of `names`, only those found; empty when the
// header cannot be read. Malformed "data_offsets" numbers throw from the number conversion.
std::vector<ExpertTensorSpec> expert_tensor_specs(const std::string& path,
                                                  const std::vector<std::string>& names);
// One span over all the specs, gaps included. An end past 2^64 is held as the largest value.
SlabPlan coalesce_expert(std::vector<ExpertTensorSpec> specs);

// Reads spans of one shard into a buffer that only grows. With `direct`, the pages of the file
// and of every span read are dropped from the system's page cache after the read, so streamed
// expert bytes do not crowd the cache. One thread at a time.
class SlabReader {
 public:
  SlabReader(std::string path, bool direct, uint64_t max_span);
  ~SlabReader();
  SlabReader(const SlabReader&) = delete;
  SlabReader& operator=(const SlabReader&) = delete;

  // Reads the plan's span into the buffer. False (the span held before kept) when the file did
  // not open, the span is longer than `max_span` or beyond a signed 64-bit offset, or fewer
  // bytes came back.
  bool read(const SlabPlan& plan);
  // The spec's bytes inside the span held, or null when they are not all there. Valid until the
  // next read.
  const uint8_t* view(const ExpertTensorSpec& spec) const;

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  bool direct() const { return direct_; }
  uint64_t max_span() const { return max_span_; }
  uint64_t span_offset() const { return span_offset_; }
  uint64_t span_len() const { return span_len_; }
  size_t buffer_size() const { return buffer_.size(); }

 private:
  std::string path_;
  int fd_ = -1;
  bool direct_ = false;
  uint64_t max_span_ = 0;
  std::vector<uint8_t> buffer_;
  uint64_t span_offset_ = 0;
  uint64_t span_len_ = 0;
};

// Rows [first, first + count) of the tensor at `offset` whose shape and dtype `like` gives: a new
// array of that shape with the first dimension `count`, in an allocator buffer of its own.
// Throws std::runtime_error "pread_rows: row range out of bounds", "pread_rows: read failed" or
// "pread_rows: view out of span"; a `like` without dimensions throws std::out_of_range.
mx::array pread_rows(SlabReader& reader, uint64_t offset, const mx::array& like, int64_t first,
                     int32_t count);

}  // namespace quon
