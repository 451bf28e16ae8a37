// Fuzz target for the stream framers: however the input is cut into reads, the frames and lines
// handed out are the same as for one read, and they are well-formed UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/util/http/ndjson.h"
#include "vesk/util/http/sse.h"
#include "vesk/util/utf8.h"

namespace {

using vesk::http::NdjsonReader;
using vesk::http::SseFrame;
using vesk::http::SseReader;

// The first byte seeds the cut positions; the rest is the stream.
std::vector<std::string_view> cut(std::string_view s, std::uint8_t seed) {
  std::vector<std::string_view> out;
  std::size_t step = 1 + seed % 7;
  while (!s.empty()) {
    std::size_t n = std::min(s.size(), step);
    out.push_back(s.substr(0, n));
    s.remove_prefix(n);
    step = 1 + (step * 31 + seed) % 13;
  }
  return out;
}

std::vector<SseFrame> sse(const std::vector<std::string_view>& pieces) {
  SseReader r;
  std::vector<SseFrame> out;
  for (auto p : pieces) {
    r.feed(p);
    while (auto f = r.next()) out.push_back(std::move(*f));
  }
  if (auto f = r.flush()) out.push_back(std::move(*f));
  if (r.flush() || r.next()) std::abort();
  return out;
}

std::vector<std::string> ndjson(const std::vector<std::string_view>& pieces) {
  NdjsonReader r;
  std::vector<std::string> out;
  for (auto p : pieces) {
    r.feed(p);
    while (auto l = r.next()) out.push_back(std::move(*l));
  }
  if (auto l = r.flush()) out.push_back(std::move(*l));
  if (r.flush() || r.next()) std::abort();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto pieces = cut(body, data[0]);

  auto whole_frames = sse({body});
  if (sse(pieces) != whole_frames) std::abort();
  for (const auto& f : whole_frames) {
    if (!vesk::util::is_valid_utf8(f.data) || !vesk::util::is_valid_utf8(f.event)) std::abort();
  }
  auto whole_lines = ndjson({body});
  if (ndjson(pieces) != whole_lines) std::abort();
  for (const auto& l : whole_lines) {
    if (!vesk::util::is_valid_utf8(l) || l.find('\n') != std::string::npos) std::abort();
  }
  return 0;
}
