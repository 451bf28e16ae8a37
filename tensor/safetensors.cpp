// safetensors reading (strict header checks, shared mmap, lazy views) and writing.
#include "tensor/safetensors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>

#include "tensor/detail/copy.h"
#include "tensor/detail/safetensors_header.h"
#include "tensor/ops.h"
#include "tensor/primitive.h"
#include "tensor/transforms.h"

namespace tensor {
namespace detail {
namespace {

// Loading maps the file, lets parse_safetensors check the header and the byte ranges, and builds a
// lazy array for each entry, whose Load primitive touches the data only when evaluated. Primitives
// and data views share ownership of one MappedFile, so the mapping outlives the loading call for
// as long as any of them remains. leading_slice recognises an array still waiting on Load and
// gives it a ReadRange instead, which reads one entry through the descriptor. Saving evaluates
// first, then lays out the header, writes a temporary file and renames it. Parser faults all leave
// through bad(), and load_safetensors adds the file name.
[[noreturn]] void bad(const std::string& msg) { throw std::runtime_error(msg); }

struct DtypeName {
  const char* name;
  Dtype dtype;
};
// Both directions use this table, so the name written on save is the one entry() accepts on load.
constexpr DtypeName kDtypes[] = {
    {"BOOL", bool_},  {"U8", uint8},    {"U16", uint16},    {"U32", uint32},    {"U64", uint64},
    {"I8", int8},     {"I16", int16},   {"I32", int32},     {"I64", int64},     {"F16", float16},
    {"F32", float32}, {"F64", float64}, {"BF16", bfloat16}, {"C64", complex64},
};

// A small JSON reader for the header's fixed shape: an object whose values are tensor
// descriptions or the string map "__metadata__". Unknown keys inside a description are
// skipped (bounded depth).
class HeaderParser {
 public:
  // The parser only points into the caller's bytes, so they must outlive it. p_ never moves past
  // end_.
  HeaderParser(const char* p, size_t n) : p_(p), end_(p + n) {}

  void parse(SafetensorsIndex& idx) {
    ws();
    expect('{');
    ws();
    if (peek() == '}') {
      ++p_;
    } else {
      // After a comma the loop goes straight to string(), so a trailing comma before the closing
      // brace is an error.
      for (;;) {
        ws();
        std::string key = string();
        ws();
        expect(':');
        ws();
        if (key == "__metadata__") {
          metadata(idx.metadata);
        } else {
          TensorEntry e = entry();
          e.name = std::move(key);
          idx.tensors.push_back(std::move(e));
        }
        ws();
        if (peek() == ',') {
          ++p_;
          continue;
        }
        expect('}');
        break;
      }
    }
    // Padding spaces behind the object belong to the header length and are consumed here; any
    // other leftover byte is an error.
    ws();
    if (p_ != end_) bad("unexpected data after the header's JSON object");
  }

 private:
  // The end of input reads as NUL, which matches no token, so callers can compare the result
  // without a bounds check of their own.
  char peek() const { return p_ < end_ ? *p_ : '\0'; }
  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  void expect(char c) {
    if (peek() != c || p_ >= end_) bad(std::string("malformed header JSON: expected '") + c + "'");
    ++p_;
  }

  // Appends one to four bytes depending on the size of cp; surrogates must be ruled out by the
  // caller. For example 0xe9 takes the second branch and gives 0xc3 (0xc0 | 3) and 0xa9 (0x80 |
  // 0x29).
  static void put_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xc0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xe0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    }
  }

  // Expects p_ just behind the 'u' and takes exactly four digits, highest first, so "00e9" gives
  // 0xe9. The length test up front covers all four reads of the loop.
  uint32_t hex4() {
    if (end_ - p_ < 4) bad("malformed header JSON: short \\u escape");
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = *p_++;
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<uint32_t>(c - 'A' + 10);
      } else {
        bad("malformed header JSON: bad \\u escape");
      }
    }
    return v;
  }

  // Returns the decoded text and leaves p_ behind the closing quote. Bytes from 0x80 up are copied
  // as they stand.
  std::string string() {
    expect('"');
    std::string out;
    for (;;) {
      if (p_ >= end_) bad("malformed header JSON: unterminated string");
      char c = *p_++;
      if (c == '"') return out;
      // The cast matters where char is signed: UTF-8 bytes would be negative there and count as
      // control characters.
      if (static_cast<unsigned char>(c) < 0x20) bad("malformed header JSON: control character");
      if (c != '\\') {
        out += c;
        continue;
      }
      if (p_ >= end_) bad("malformed header JSON: unterminated string");
      char e = *p_++;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          uint32_t cp = hex4();
          if (cp >= 0xd800 && cp < 0xdc00) {
            if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u')
              bad("malformed header JSON: lone surrogate");
            p_ += 2;
            uint32_t lo = hex4();
            if (lo < 0xdc00 || lo >= 0xe000) bad("malformed header JSON: lone surrogate");
            cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
          } else if (cp >= 0xdc00 && cp < 0xe000) {
            bad("malformed header JSON: lone surrogate");
          }
          put_utf8(out, cp);
          break;
        }
        default:
          bad("malformed header JSON: bad escape");
      }
    }
  }

  uint64_t integer() {
    if (peek() < '0' || peek() > '9') bad("malformed header JSON: expected a non-negative integer");
    uint64_t v = 0;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
      // A silent wrap would turn a huge offset into a small, plausible one, so both steps are
      // checked. 18446744073709551615 still fits; with a final 6 instead of 5 the addition
      // overflows.
      if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, *p_ - '0', &v)) {
        bad("header integer does not fit in 64 bits");
      }
      ++p_;
    }
    // For "1.5" the loop stops at the dot with v = 1. This test names the real cause, where the
    // caller would only miss a comma or bracket.
    if (peek() == '.' || peek() == 'e' || peek() == 'E') bad("header numbers must be integers");
    return v;
  }

  std::vector<uint64_t> int_list() {
    expect('[');
    std::vector<uint64_t> v;
    ws();
    if (peek() == ']') {
      ++p_;
      return v;
    }
    for (;;) {
      ws();
      v.push_back(integer());
      // Checked after each element, so an overlong list stops at its 65th number instead of
      // growing with the header.
      if (v.size() > 64) bad("tensor has too many dimensions");
      ws();
      if (peek() == ',') {
        ++p_;
        continue;
      }
      expect(']');
      return v;
    }
  }

  // Checks the structure of a value and drops it. It calls itself for nested values, so the depth
  // limit bounds the stack a hostile or broken header can use; entry() starts at 0 and depth 33
  // fails.
  void skip_value(int depth) {
    if (depth > 32) bad("malformed header JSON: nested too deeply");
    ws();
    char c = peek();
    if (c == '"') {
      string();
    } else if (c == '{' || c == '[') {
      char close = c == '{' ? '}' : ']';
      ++p_;
      ws();
      if (peek() == close) {
        ++p_;
        return;
      }
      // Objects and arrays share this loop; the only difference is that an object has a key and a
      // colon before each value.
      for (;;) {
        ws();
        if (c == '{') {
          string();
          ws();
          expect(':');
        }
        skip_value(depth + 1);
        ws();
        if (peek() == ',') {
          ++p_;
          continue;
        }
        expect(close);
        return;
      }
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      if (c == '-') ++p_;
      bool any = false;
      while (p_ < end_ && ((*p_ >= '0' && *p_ <= '9') || *p_ == '.' || *p_ == 'e' || *p_ == 'E' ||
                           *p_ == '+' || *p_ == '-')) {
        ++p_;
        any = true;
      }
      if (!any) bad("malformed header JSON: bad number");
    } else {
      for (const char* word : {"true", "false", "null"}) {
        size_t n = std::strlen(word);
        // The length is compared first so that memcmp cannot read beyond the header when it ends
        // in the middle of a word.
        if (static_cast<size_t>(end_ - p_) >= n && std::memcmp(p_, word, n) == 0) {
          p_ += n;
          return;
        }
      }
      bad("malformed header JSON: unexpected character");
    }
  }

  void metadata(std::map<std::string, std::string>& out) {
    expect('{');
    ws();
    if (peek() == '}') {
      ++p_;
      return;
    }
    for (;;) {
      ws();
      std::string k = string();
      ws();
      expect(':');
      ws();
      if (peek() != '"') bad("__metadata__ values must be strings");
      // A repeated metadata key keeps its last value, whereas a repeated tensor name is rejected
      // by parse_safetensors.
      out[k] = string();
      ws();
      if (peek() == ',') {
        ++p_;
        continue;
      }
      expect('}');
      return;
    }
  }

  // Accepts the fields in any order and leaves the name to parse(). Presence is tracked by flags
  // because the values cannot show it: an empty shape is valid and means a scalar.
  TensorEntry entry() {
    TensorEntry e;
    bool has_dtype = false, has_shape = false, has_offsets = false;
    expect('{');
    ws();
    if (peek() != '}') {
      for (;;) {
        ws();
        std::string k = string();
        ws();
        expect(':');
        ws();
        if (k == "dtype") {
          std::string d = string();
          auto it = std::find_if(std::begin(kDtypes), std::end(kDtypes),
                                 [&](const DtypeName& n) { return d == n.name; });
          if (it == std::end(kDtypes)) bad("unsupported dtype \"" + d + "\"");
          e.dtype = it->dtype;
          has_dtype = true;
        } else if (k == "shape") {
          for (uint64_t d : int_list()) {
            // Dimensions are stored as int32_t, so a larger number must be refused before the cast
            // changes it: 2147483647 passes, 2147483648 does not.
            if (d > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
              bad("tensor dimension " + std::to_string(d) + " is too large");
            }
            e.shape.push_back(static_cast<int32_t>(d));
          }
          has_shape = true;
        } else if (k == "data_offsets") {
          auto v = int_list();
          if (v.size() != 2) bad("data_offsets must hold two numbers");
          e.begin = v[0];
          e.end = v[1];
          has_offsets = true;
        } else {
          skip_value(0);
        }
        ws();
        if (peek() == ',') {
          ++p_;
          continue;
        }
        expect('}');
        break;
      }
    } else {
      ++p_;
    }
    if (!has_dtype || !has_shape || !has_offsets) {
      bad("a tensor entry needs dtype, shape and data_offsets");
    }
    return e;
  }

  const char* p_;
  const char* end_;
};

}  // namespace

const char* safetensors_dtype_name(Dtype t) {
  for (auto& d : kDtypes) {
    if (d.dtype == t) return d.name;
  }
  return "?";
}

// On return every entry has begin <= end within the data section, and its span equals the bytes
// its shape and dtype need. Load relies on this when it forms a pointer without checking again.
// Gaps between tensors are accepted.
SafetensorsIndex parse_safetensors(const uint8_t* file, size_t size) {
  if (size < 8) bad("file is too short for a header (" + std::to_string(size) + " bytes)");
  uint64_t n = 0;
  // The length is little-endian, so the loop starts at the highest byte: 05 01 followed by six
  // zeros gives 0x0105 = 261.
  for (int i = 7; i >= 0; --i) n = (n << 8) | file[i];
  // Subtracting from size cannot wrap, as it is at least 8 here, while 8 + n could wrap for a huge
  // n and pass.
  if (n > size - 8) {
    bad("header length " + std::to_string(n) + " exceeds the file size of " + std::to_string(size) +
        " bytes");
  }
  // The shortest JSON object, {}, takes two bytes.
  if (n < 2) bad("header length " + std::to_string(n) + " is too small");
  SafetensorsIndex idx;
  idx.data_start = 8 + n;
  HeaderParser(reinterpret_cast<const char*>(file) + 8, n).parse(idx);
  const uint64_t data_size = size - idx.data_start;

  std::vector<const TensorEntry*> order;
  // The keys borrow the strings held in idx.tensors, so that vector must not grow or move while
  // this map is in use.
  std::map<std::string_view, int> names;
  for (auto& t : idx.tensors) {
    if (!names.emplace(t.name, 0).second) bad("duplicate tensor name \"" + t.name + "\"");
    // Starting at 1 gives a scalar with an empty shape its one element.
    uint64_t count = 1;
    for (auto d : t.shape) {
      // A wrapped product could match a small span and let an enormous shape through.
      if (__builtin_mul_overflow(count, static_cast<uint64_t>(d), &count)) {
        bad("tensor \"" + t.name + "\": element count overflows");
      }
    }
    uint64_t bytes;
    if (__builtin_mul_overflow(count, static_cast<uint64_t>(t.dtype.size), &bytes)) {
      bad("tensor \"" + t.name + "\": byte count overflows");
    }
    // begin > end has to be ruled out before the subtraction below, which is unsigned and would
    // wrap.
    if (t.begin > t.end || t.end > data_size) {
      bad("tensor \"" + t.name + "\": data_offsets [" + std::to_string(t.begin) + ", " +
          std::to_string(t.end) + "] fall outside the " + std::to_string(data_size) +
          "-byte data section");
    }
    if (t.end - t.begin != bytes) {
      bad("tensor \"" + t.name + "\": data_offsets span " + std::to_string(t.end - t.begin) +
          " bytes but shape and dtype need " + std::to_string(bytes));
    }
    // Empty tensors occupy no bytes. Kept in the list, one at [2, 2] inside another's [0, 4] would
    // be reported as an overlap.
    if (bytes > 0) order.push_back(&t);
  }
  std::sort(order.begin(), order.end(),
            [](const TensorEntry* a, const TensorEntry* b) { return a->begin < b->begin; });
  // With the ranges sorted by begin, comparing neighbours is enough, since each end then bounds
  // all ranges before it. [0, 4] and [2, 6] fail because 2 < 4.
  for (size_t i = 1; i < order.size(); ++i) {
    if (order[i]->begin < order[i - 1]->end) {
      bad("tensors \"" + order[i - 1]->name + "\" and \"" + order[i]->name + "\" overlap");
    }
  }
  return idx;
}

// --- the mapping and the lazy load -----------------------------------------------------------

// The mapping and the open file behind it: a slice read on its own goes through the file
// descriptor, so it touches neither the mapping's pages nor the rest of the tensor.
class MappedFile {
 public:
  // Takes ownership of both the mapping and the descriptor; the destructor releases them.
  MappedFile(void* p, size_t n, int fd) : ptr_(p), size_(n), fd_(fd) {}
  ~MappedFile() {
    if (ptr_) munmap(ptr_, size_);
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would unmap and close the same resources a second time.
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  const uint8_t* data() const { return static_cast<const uint8_t*>(ptr_); }
  size_t size() const { return size_; }
  int fd() const { return fd_; }

 private:
  void* ptr_;
  size_t size_;
  int fd_;
};

// The bytes of a mapped file from a fixed offset on, as many as the output holds.
class FileBytes : public UnaryPrimitive {
 public:
  FileBytes(Stream s, std::shared_ptr<MappedFile> file, uint64_t offset)
      : UnaryPrimitive(s), file_(std::move(file)), offset_(offset) {}
  const std::shared_ptr<MappedFile>& file() const { return file_; }
  uint64_t offset() const { return offset_; }

 protected:
  std::shared_ptr<MappedFile> file_;
  // Counted from the start of the file, header included, so it serves both the mapping and pread.
  uint64_t offset_;
};

class Load : public FileBytes {
 public:
  using FileBytes::FileBytes;

  void eval_cpu(const std::vector<array>&, array& out) override {
    const uint8_t* p = file_->data() + offset_;
    size_t n = out.nbytes();
    if (n == 0) {
      out.set_data(Data::allocate(0));
      return;
    }
    // The mapping starts on a page boundary, so the file offset decides this: F32 data at offset
    // 101 leaves remainder 1 and is copied.
    if (reinterpret_cast<uintptr_t>(p) % out.itemsize() != 0) {
      // Some writers do not align tensor data; kernels need aligned elements.
      auto d = Data::allocate(n);
      std::memcpy(d->ptr(), p, n);
      out.set_data(std::move(d));
      return;
    }
    long page = sysconf(_SC_PAGESIZE);
    // madvise needs a page-aligned start, so the address is rounded down and the length grows by
    // the same amount. With 4096-byte pages, data 5000 bytes into the mapping starts at 4096 with
    // a length of n + 904.
    uintptr_t lo = reinterpret_cast<uintptr_t>(p) & ~static_cast<uintptr_t>(page - 1);
    // This is only a hint, so its result is ignored: a failure costs read-ahead and nothing else.
    madvise(reinterpret_cast<void*>(lo), reinterpret_cast<uintptr_t>(p) + n - lo, MADV_WILLNEED);
    // Passing file_ keeps the mapping alive as long as the view. The cast only fits the parameter
    // type; the pages are mapped read-only, and writing to them would fault.
    out.set_data(Data::view(const_cast<uint8_t*>(p), n, file_));
  }
  const char* name() const override { return "Load"; }
};

// out.nbytes() bytes at `offset` of the file, read into a buffer of the slice's own.
class ReadRange : public FileBytes {
 public:
  using FileBytes::FileBytes;

  // pread takes its own offset and leaves the shared file position alone, so several slices can
  // read through one descriptor at the same time.
  void eval_cpu(const std::vector<array>&, array& out) override {
    const size_t n = out.nbytes();
    auto d = Data::allocate(n);
    auto* dst = static_cast<uint8_t*>(d->ptr());
    size_t done = 0;
    while (done < n) {
      const ssize_t r =
          ::pread(file_->fd(), dst + done, n - done, static_cast<off_t>(offset_ + done));
      if (r < 0 && errno == EINTR) continue;
      // A short read just continues the loop. Zero means the file now ends before a range that lay
      // inside it at load time, and without this exit the loop would never finish.
      if (r <= 0) {
        throw std::runtime_error("[leading_slice] read of " + std::to_string(n) +
                                 " bytes at offset " + std::to_string(offset_) + " failed: " +
                                 (r < 0 ? std::string(std::strerror(errno)) : "end of file"));
      }
      done += static_cast<size_t>(r);
    }
    out.set_data(std::move(d));
  }
  const char* name() const override { return "ReadRange"; }
};

std::string json_escape(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string errno_text() { return std::strerror(errno); }

}  // namespace detail

SafetensorsLoad load_safetensors(const std::string& file, StreamOrDevice s) {
  using namespace detail;
  Stream stream = to_stream(s);
  // Throws on every call although it returns void, and the code after each use depends on that.
  auto fail = [&](const std::string& msg) -> void {
    throw std::runtime_error("[load_safetensors] " + file + ": " + msg);
  };
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("cannot open: " + errno_text());
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    // The text is taken before close, which may overwrite errno.
    std::string e = errno_text();
    ::close(fd);
    fail("cannot stat: " + e);
  }
  // A directory can be opened read-only, so it gets this far and is refused here.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    fail("not a regular file");
  }
  size_t size = static_cast<size_t>(st.st_size);
  // Tested before mapping because mmap rejects a length of zero with a less helpful error.
  if (size < 8) {
    ::close(fd);
    fail("file is too short for a header (" + std::to_string(size) + " bytes)");
  }
  void* p = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    std::string e = errno_text();
    ::close(fd);
    fail("cannot map: " + e);
  }
  // From here on the shared object owns p and fd, so later failures need no cleanup of their own.
  auto mapped = std::make_shared<MappedFile>(p, size, fd);
  SafetensorsIndex idx;
  try {
    idx = parse_safetensors(mapped->data(), mapped->size());
  } catch (const std::runtime_error& e) {
    fail(e.what());
  }
  SafetensorsLoad out;
  for (auto& t : idx.tensors) {
    // Offsets in the header count from the data section; adding data_start makes them file
    // offsets.
    auto prim = std::make_shared<Load>(stream, mapped, idx.data_start + t.begin);
    out.first.emplace(t.name, array(t.shape, t.dtype, std::move(prim), {}));
  }
  for (auto& [k, v] : idx.metadata) out.second.emplace(k, v);
  return out;
}

array leading_slice(const array& a, int index, StreamOrDevice s) {
  if (a.ndim() < 1 || index < 0 || index >= a.shape(0)) {
    throw std::out_of_range(
        "[leading_slice] index " + std::to_string(index) +
        " is outside the leading axis of an array of " + std::to_string(a.ndim()) + " dimensions" +
        (a.ndim() > 0 ? " and " + std::to_string(a.shape(0)) + " entries" : std::string()));
  }
  Shape rest(a.shape().begin() + 1, a.shape().end());
  // An evaluated array already has its data in memory, so only a pending one can gain from a
  // separate read.
  if (a.status() != array::Status::evaluated && a.has_primitive()) {
    if (auto* load = dynamic_cast<detail::Load*>(&a.primitive()); load != nullptr) {
      // The range check above guarantees a leading axis of at least 1. For F32 [4, 3, 256] this is
      // 12288 / 4 = 3072 bytes, so index 2 starts 6144 bytes into the tensor.
      const uint64_t entry = a.nbytes() / static_cast<uint64_t>(a.shape(0));
      auto prim = std::make_shared<detail::ReadRange>(
          to_stream(s), load->file(), load->offset() + static_cast<uint64_t>(index) * entry);
      return array(std::move(rest), a.dtype(), std::move(prim), {});
    }
  }
  Shape start(a.ndim(), 0);
  Shape stop = a.shape();
  start[0] = index;
  // The range [index, index + 1) leaves an axis of length 1 for squeeze to remove.
  stop[0] = index + 1;
  return squeeze(slice(a, std::move(start), std::move(stop), s), 0, s);
}

void save_safetensors(const std::string& file, const std::unordered_map<std::string, array>& arrays,
                      const std::unordered_map<std::string, std::string>& metadata) {
  using namespace detail;
  // The input map has no stable order; sorting makes equal contents give equal files.
  std::map<std::string, array> sorted;
  std::vector<array> to_eval;
  for (auto& [name, a] : arrays) {
    // The loader would read an entry of this name as the metadata object.
    if (name == "__metadata__") {
      throw std::invalid_argument("[save_safetensors] \"__metadata__\" cannot name a tensor.");
    }
    // The data is written below as one block from raw_data(), so strided or transposed inputs must
    // be laid out row-major first.
    array c = contiguous(a);
    sorted.emplace(name, c);
    to_eval.push_back(c);
  }
  eval(to_eval);

  std::string header = "{";
  if (!metadata.empty()) {
    std::map<std::string, std::string> md(metadata.begin(), metadata.end());
    header += "\"__metadata__\":{";
    bool first = true;
    for (auto& [k, v] : md) {
      if (!first) header += ",";
      first = false;
      header += json_escape(k) + ":" + json_escape(v);
    }
    header += "}";
  }
  // Tensors are packed without gaps, counted from the data section, so the length of the header
  // does not affect them. Sizes of 8 and 12 bytes give [0, 8] and [8, 20].
  uint64_t pos = 0;
  for (auto& [name, a] : sorted) {
    if (header.size() > 1) header += ",";
    header +=
        json_escape(name) + ":{\"dtype\":\"" + safetensors_dtype_name(a.dtype()) + "\",\"shape\":[";
    for (int i = 0; i < a.ndim(); ++i) {
      if (i) header += ",";
      header += std::to_string(a.shape(i));
    }
    header += "],\"data_offsets\":[" + std::to_string(pos) + "," +
              std::to_string(pos + a.nbytes()) + "]}";
    pos += a.nbytes();
  }
  // The padding that follows counts the length field too, so the data starts at a multiple of 8: a
  // 61-byte header gets three spaces, and 8 + 64 = 72.
  header += "}";
  while ((8 + header.size()) % 8 != 0) header += ' ';

  static std::atomic<uint64_t> counter{0};
  // The process id and the counter keep concurrent saves apart. The file sits beside the target
  // because rename cannot cross file systems.
  std::string tmp = file + ".tmp." + std::to_string(getpid()) + "." + std::to_string(counter++);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    throw std::runtime_error("[save_safetensors] " + file + ": cannot create " + tmp + ": " +
                             errno_text());
  }
  // Continues after partial writes and signals. On failure it returns with errno still set for the
  // caller.
  auto write_all = [&](const void* p, size_t n) {
    const char* c = static_cast<const char*>(p);
    while (n > 0) {
      ssize_t w = ::write(fd, c, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      c += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  };
  uint8_t len[8];
  uint64_t hn = header.size();
  for (int i = 0; i < 8; ++i) len[i] = static_cast<uint8_t>(hn >> (8 * i));
  // Nothing more is written after a failure, so errno still describes the first one when err is
  // filled.
  bool ok = write_all(len, 8) && write_all(header.data(), header.size());
  for (auto& [name, a] : sorted) {
    if (!ok) break;
    ok = write_all(a.raw_data(), a.nbytes());
  }
  std::string err = ok ? "" : errno_text();
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (ok && ::fsync(fd) != 0) {
    ok = false;
    err = errno_text();
  }
  // close runs even after a failure so the descriptor is not leaked, but its error is kept only if
  // nothing failed earlier.
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno_text();
  }
  // Readers see either the old file or the whole new one. Existing mappings keep the old file's
  // contents, which live on without a name.
  if (ok && ::rename(tmp.c_str(), file.c_str()) != 0) {
    ok = false;
    err = errno_text();
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    throw std::runtime_error("[save_safetensors] " + file + ": write failed: " + err);
  }
}

}  // namespace tensor
