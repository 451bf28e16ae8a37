// Line cutting over raw bytes; decoding happens once per complete line.
#include "vesk/provider/line_buffer.h"

#include "vesk/util/utf8.h"

namespace vesk::provider {

std::optional<std::string> LineBuffer::next_line() {
  std::size_t nl = bytes_.find('\n', start_);
  if (nl == std::string::npos) {
    // Drop consumed bytes once in a while so the buffer does not grow with the body.
    if (start_ > 0) {
      bytes_.erase(0, start_);
      start_ = 0;
    }
    return std::nullopt;
  }
  std::string_view line(bytes_.data() + start_, nl - start_);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::string out = util::to_utf8_lossy(line);
  start_ = nl + 1;
  return out;
}

std::string LineBuffer::take_rest() {
  std::string out = util::to_utf8_lossy(std::string_view(bytes_).substr(start_));
  bytes_.clear();
  start_ = 0;
  return out;
}

std::string_view trim_ws(std::string_view s) {
  auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace vesk::provider
