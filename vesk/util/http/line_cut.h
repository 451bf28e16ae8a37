// Line cutting shared by the stream framers: a byte buffer consumed from the front.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::http::detail {

// Drops the consumed front of `buf` before more bytes are appended, so a long stream does not
// keep everything it has already handed out.
inline void compact(std::string& buf, std::size_t& pos, std::size_t& scan) {
  if (pos == 0) return;
  buf.erase(0, pos);
  scan -= pos;
  pos = 0;
}

// The next line ending in "\n" (without it and without one "\r" before it); `scan` remembers how
// far the search got, so bytes fed one at a time are not searched again and again.
inline std::optional<std::string_view> next_line(const std::string& buf, std::size_t& pos,
                                                 std::size_t& scan) {
  if (scan < pos) scan = pos;
  std::size_t nl = buf.find('\n', scan);
  if (nl == std::string::npos) {
    scan = buf.size();
    return std::nullopt;
  }
  std::string_view line(buf.data() + pos, nl - pos);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  pos = scan = nl + 1;
  return line;
}

// What is left after the last line feed, without a trailing "\r"; consumes it.
inline std::string_view take_rest(const std::string& buf, std::size_t& pos) {
  std::string_view rest(buf.data() + pos, buf.size() - pos);
  if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
  pos = buf.size();
  return rest;
}

}  // namespace vesk::http::detail
