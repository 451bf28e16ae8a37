// Safetensors headers: read without touching tensor data, and written for group shards.
#include "win-tarvo-server/stream/st_header.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "win-tarvo-server/foundation/json.h"
#include "win-tarvo-server/model/weight_readers.h"

namespace quon {

namespace {
// Reads the JSON header at the front of a safetensors file and turns it into a list of tensor
// entries, and builds such a header for a new shard. The reader first checks the length prefix and
// file size, which gives the payload size; the parser then validates the text as JSON, scans it
// for tensor objects and checks their offsets against that payload size. The helpers before it
// find where a quoted name begins and undo its escapes. Failures are thrown with the path in the
// message.
constexpr uint64_t kMaxHeaderBytes = 64ull << 20;

// Deleter for the file handle, so that it is closed on the normal return and on each throw alike.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// The quote that opens the string closed at `close`: the nearest quote before it that is not
// escaped, that is, not preceded by an odd run of backslashes.
size_t rfind_unescaped_quote(const std::string& h, size_t close) {
  size_t at = close;
  while (at > 0) {
    at = h.rfind('"', at - 1);
    if (at == std::string::npos) return at;
    size_t slashes = 0;
    while (at > slashes && h[at - 1 - slashes] == '\\') ++slashes;
    // An even run of backslashes consists of escaped backslashes and leaves the quote real. In a
    // name stored as a\"b the inner quote has one backslash, so the search goes on to the quote
    // before a.
    if (slashes % 2 == 0) return at;
  }
  return std::string::npos;
}

// Appends one code point as one to four UTF-8 bytes, the lead byte giving the length. U+00E9 falls
// in the two-byte range: 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
void put_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A tensor name as a JSON string holds it: escapes undone; a name without backslashes is
// returned as it stands.
std::string unescape_name(const std::string& s) {
  if (s.find('\\') == std::string::npos) return s;
  std::string out;
  // Reads exactly four hex digits from `at` into v; false when the string ends too soon or another
  // character turns up, in which case v is not to be used.
  auto hex4 = [&](size_t at, uint32_t& v) {
    if (at + 4 > s.size()) return false;
    v = 0;
    for (size_t k = at; k < at + 4; ++k) {
      const char c = s[k];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
      else return false;
    }
    return true;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept as it is.
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    const char e = s[++i];
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        uint32_t cp = 0;
        if (!hex4(i + 1, cp)) {
          // Without four hex digits the two characters are kept, and the loop copies whatever
          // follows them as ordinary text.
          out += "\\u";
          break;
        }
        // Moves to the last hex digit; the loop's own increment then steps past it.
        i += 4;
        uint32_t lo = 0;
        // Code points above U+FFFF are written as two escapes, a high and a low surrogate, which
        // must be joined before encoding. D83D and DE00 give 0x10000 + 0xF400 + 0x200 = U+1F600.
        if (cp >= 0xD800 && cp < 0xDC00 && i + 2 < s.size() && s[i + 1] == '\\' &&
            s[i + 2] == 'u' && hex4(i + 3, lo) && lo >= 0xDC00 && lo < 0xE000) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          i += 6;
        }
        put_utf8(out, cp);
        break;
      }
      default: out += e; break;  // \" \\ \/
    }
  }
  return out;
}
}  // namespace

std::string read_st_header_bytes(const std::string& path, uint64_t& payload_bytes) {
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
  if (!f) throw std::runtime_error("read_st_header: cannot open " + path);
  unsigned char len[8];
  if (std::fread(len, 1, 8, f.get()) != 8) {
    throw std::runtime_error("read_st_header: implausible header length in " + path);
  }
  uint64_t n = 0;
  // The length is stored little-endian, so the bytes are taken from the last to the first whatever
  // the host's byte order: 10 01 followed by zeros gives 0x110, or 272.
  for (int i = 7; i >= 0; --i) n = (n << 8) | len[i];
  // Checked before the buffer is allocated, so a damaged prefix cannot ask for a huge string. The
  // cap also keeps n + 8 below from overflowing.
  if (n == 0 || n > kMaxHeaderBytes) {
    throw std::runtime_error("read_st_header: implausible header length in " + path);
  }
  std::string header(n, '\0');
  if (std::fread(header.data(), 1, n, f.get()) != n) {
    throw std::runtime_error("read_st_header: truncated header in " + path);
  }
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // This bound keeps the subtraction below from wrapping around. A payload of zero bytes is
  // accepted.
  if (ec || static_cast<uint64_t>(size) < n + 8) {
    throw std::runtime_error("read_st_header: missing tensor payload in " + path);
  }
  payload_bytes = static_cast<uint64_t>(size) - n - 8;
  return header;
}

std::vector<StTensorEntry> parse_st_header_json(const std::string& header, const std::string& path,
                                                uint64_t payload_bytes) {
  std::vector<StTensorEntry> out;
  if (header.size() <= 1) return out;
  // The scan below reads members by their braces; text that is no JSON object would come out
  // as offsets or numbers that make no sense, so it is refused as what it is.
  try {
    // The parse result is thrown away; it serves only as a check. The exception thrown here is
    // caught just below and gets the same message form as a syntax error.
    if (!json::parse(header).is_object()) throw std::runtime_error("not an object");
  } catch (const std::exception& e) {
    throw std::runtime_error("read_st_header: malformed header JSON in " + path + ": " + e.what());
  }
  size_t cursor = 1;  // just past the opening brace
  while (cursor < header.size()) {
    const size_t brace = header.find('{', cursor);
    if (brace == std::string::npos) break;
    // The member name of this object: back to its colon, then to the name's closing and
    // opening quotes.
    const size_t colon = brace == 0 ? std::string::npos : header.rfind(':', brace - 1);
    if (colon == std::string::npos) break;
    const size_t close_q = colon == 0 ? std::string::npos : header.rfind('"', colon - 1);
    if (close_q == std::string::npos) break;
    const size_t open_q = close_q == 0 ? std::string::npos : rfind_unescaped_quote(header, close_q);
    if (open_q == std::string::npos) {
      // No opening quote was found for this brace, so the scan resumes just behind it.
      cursor = brace + 1;
      continue;
    }
    const std::string name = unescape_name(header.substr(open_q + 1, close_q - open_q - 1));
    const size_t end_brace = header.find('}', brace);
    if (end_brace == std::string::npos) break;
    const std::string obj = header.substr(brace, end_brace - brace + 1);
    // Moved on before the metadata test, so that the continue there cannot find the same object
    // again.
    cursor = end_brace + 1;
    if (name == "__metadata__") continue;
    StTensorEntry e;
    e.name = name;
    e.dtype = safetensors::json_str_val(obj, "dtype");
    e.shape = safetensors::json_shape(obj, "shape");
    const auto [b, en] = safetensors::json_offsets(obj, "data_offsets");
    e.begin = b;
    e.end = en;
    e.file = path;
    // Guarantees begin <= end <= payload size for each returned entry, so end - begin is a valid
    // length for callers such as build_header.
    if (e.end < e.begin || e.end > payload_bytes) {
      throw std::runtime_error("read_st_header: tensor offsets exceed payload in " + path);
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<StTensorEntry> read_st_header(const std::string& path) {
  uint64_t payload = 0;
  const std::string header = read_st_header_bytes(path, payload);
  return parse_st_header_json(header, path, payload);
}

namespace ckpt {
std::string build_header(const std::vector<StTensorEntry>& entries) {
  std::string h = "{";
  uint64_t offset = 0;
  for (const StTensorEntry& e : entries) {
    h += '"';
    h += e.name;
    h += "\":{\"dtype\":\"";
    h += e.dtype;
    h += "\",\"shape\":[";
    for (size_t i = 0; i < e.shape.size(); ++i) {
      if (i) h += ',';
      h += std::to_string(e.shape[i]);
    }
    // Only the length of the old range is kept. Entries at 100..164 and 300..332 become 0..64 and
    // 64..96, so the tensor bytes must be written in this same order without gaps.
    const uint64_t next = offset + (e.end - e.begin);
    h += "],\"data_offsets\":[" + std::to_string(offset) + "," + std::to_string(next) + "]},";
    offset = next;
  }
  // Each entry ends in a comma, so this last member keeps the JSON valid, also for an empty list.
  h += "\"__metadata__\":{\"format\":\"pt\"}}";
  return h;
}
}  // namespace ckpt

}  // namespace quon
