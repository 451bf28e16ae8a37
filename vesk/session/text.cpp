// Text helpers over UTF-8.
#include "vesk/session/text.h"

#include <cstdint>

#include "vesk/util/text_case.h"
#include "vesk/util/utf8.h"

namespace vesk::session::text {
namespace {

// Decodes the scalar value at s[i]; `len` is its byte length (1 for an invalid byte).
char32_t decode(std::string_view s, std::size_t i, std::size_t& len) {
  // Bytes are read as unsigned because a plain char may be negative, which would break the range
  // test and shifts on the lead byte.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  std::size_t n = c < 0x80           ? 1
                  : (c >> 5) == 0x6  ? 2
                  : (c >> 4) == 0xe  ? 3
                  : (c >> 3) == 0x1e ? 4
                                     : 0;
  // Checking the length first keeps the continuation reads below inside the text. The callers pass
  // i below s.size(), and since len is at least 1 on each return path, their loops move forward.
  if (n == 0 || i + n > s.size()) {
    len = 1;
    return 0xfffd;
  }
  // The lead byte's length bits are masked off, then each continuation byte adds six bits: 0xc3
  // 0xa9 gives 0x03, then (0x03 << 6) | 0x29 = 0xe9.
  char32_t cp = n == 1 ? c : n == 2 ? c & 0x1f : n == 3 ? c & 0x0f : c & 0x07;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) {
      // Only the lead byte is consumed, so the byte that broke the sequence is decoded by itself
      // next: 0xe2 followed by 'A' counts as two values.
      len = 1;
      return 0xfffd;
    }
    cp = (cp << 6) | (b(i + k) & 0x3f);
  }
  len = n;
  return cp;
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

}  // namespace

std::string_view trim(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t len = 0;
    if (!is_space(decode(s, start, len))) break;
    start += len;
  }
  std::size_t end = start;
  // The end is found by scanning forward and remembering where the last non-space value stopped.
  // For " a b " start is 1, end becomes 2 and then 4, and the inner space stays.
  for (std::size_t i = start; i < s.size();) {
    std::size_t len = 0;
    const bool space = is_space(decode(s, i, len));
    i += len;
    if (!space) end = i;
  }
  return s.substr(start, end - start);
}

std::vector<std::string_view> split_ws(std::string_view s) {
  std::vector<std::string_view> out;
  // npos means that no word is open; otherwise this is the byte offset where the current word
  // began.
  std::size_t word = std::string_view::npos;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 0;
    const bool space = is_space(decode(s, i, len));
    if (space && word != std::string_view::npos) {
      out.push_back(s.substr(word, i - word));
      word = std::string_view::npos;
    } else if (!space && word == std::string_view::npos) {
      word = i;
    }
    i += len;
  }
  // A word that touches the end of the text has no space after it to close it.
  if (word != std::string_view::npos) out.push_back(s.substr(word));
  return out;
}

std::size_t prefix_bytes(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) {
    std::size_t len = 0;
    decode(s, i, len);
    i += len;
  }
  return i;
}

std::size_t scalar_count(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++count) {
    std::size_t len = 0;
    decode(s, i, len);
    i += len;
  }
  return count;
}

std::string lower(std::string_view s) {
  bool ascii = true;
  for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  // Invalid bytes are replaced before the full mapping runs, so lower_full receives valid UTF-8.
  const std::string valid = util::to_utf8_lossy(s);
  return util::lower_full(valid);
}

}  // namespace vesk::session::text
