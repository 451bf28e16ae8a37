// Character counts and cuts over UTF-8 text, and Unicode white space.
#include "vesk/repl/state/text_util.h"

#include <cstdint>

namespace vesk::repl::text {
namespace {

// Counts, cuts and splits UTF-8 text without allocating new strings: the results are views into
// the caller's text, which must outlive them. Counting and cutting only look for bytes that do not
// continue a character, while the white-space functions decode whole characters and test them with
// `white`. Ill-formed input is stepped over one byte at a time, so the loops always advance.
bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The scalar at `s[i]` and its length; an ill-formed byte decodes as itself, length 1.
char32_t decode(std::string_view s, std::size_t i, std::size_t& len) {
  const auto c = static_cast<unsigned char>(s[i]);
  // The high bits of the first byte give the length: 0xC3 >> 5 is 6, so two bytes.
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  if (i + n > s.size()) n = 1;
  // Setting `n` to 1 marks the sequence as ill-formed and also ends the loop.
  for (std::size_t k = 1; k < n; ++k)
    if (!continuation(static_cast<unsigned char>(s[i + k]))) n = 1;
  len = n;
  if (n == 1) return c;
  // The mask strips the length bits from the first byte. For C3 A9, `n` is 2 and the mask 0x1F,
  // leaving 3; then (3 << 6) | 0x29 is 0xE9.
  char32_t v = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return v;
}

bool white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += continuation(c) ? 0 : 1;
  return n;
}

std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0, seen = 0;
  for (; i < s.size(); ++i) {
    if (!continuation(static_cast<unsigned char>(s[i]))) {
      // Stops at the start of character n + 1, not at the nth, so the last character kept has all
      // its bytes.
      if (seen == n) break;
      ++seen;
    }
  }
  return s.substr(0, i);
}

std::string_view head_bytes(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // s[end] is the first byte dropped. While it continues a character, the cut would split that
  // character, so it moves back: 61 C3 A9 cut at 2 becomes just 61.
  std::size_t end = max_bytes;
  while (end > 0 && continuation(static_cast<unsigned char>(s[end]))) --end;
  return s.substr(0, end);
}

std::string_view trim_ws_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 1;
    if (!white(decode(s, i, len))) break;
    i += len;
  }
  return s.substr(i);
}

std::string_view trim_ws(std::string_view s) { return trim_ws_end(trim_ws_start(s)); }

// White space inside the text is kept, since `keep` moves past it at the next non-white character.
// Text that is all white leaves `keep` at 0 and gives an empty view.
std::string_view trim_ws_end(std::string_view s) {
  // Walk forward remembering where the last non-white character ended.
  std::size_t i = 0, keep = 0;
  while (i < s.size()) {
    std::size_t len = 1;
    const bool w = white(decode(s, i, len));
    i += len;
    if (!w) keep = i;
  }
  return s.substr(0, keep);
}

bool is_ws_only(std::string_view s) { return trim_ws_start(s).empty(); }

std::vector<std::string_view> split_ws(std::string_view s) {
  std::vector<std::string_view> out;
  // `start` is npos between fields and otherwise the offset where the current field began, so runs
  // of white space produce no empty fields.
  std::size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    std::size_t len = 1;
    const bool w = white(decode(s, i, len));
    if (w && start != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!w && start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  // A field that reaches the end of the text has no white space after it to close it.
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

}  // namespace vesk::repl::text
