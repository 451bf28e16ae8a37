// Text helpers of the slash commands.
#include "vesk/repl/commands/text.h"

#include <cstdint>

namespace vesk::repl::commands::text {

namespace {
// The code point at `i` and its length; a stray byte counts as itself, one byte long.
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  const std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  // A stray continuation byte or a sequence cut off by the end still has length 1, so loops that
  // add the length move forward.
  if (len == 1 || i + len > s.size()) return {b, 1};
  // The mask keeps the payload bits of the lead byte. For E3 80 80 the length is 3, the mask 0x0F
  // and the result 0x3000, which is_space accepts as 12288.
  char32_t c = b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k)
    c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {c, len};
}
}  // namespace

bool is_space(char32_t c) {
  return (c >= 9 && c <= 13) || c == 32 || c == 133 || c == 160 || c == 5760 ||
         (c >= 8192 && c <= 8202) || c == 8232 || c == 8233 || c == 8239 || c == 8287 || c == 12288;
}

std::size_t space_at(std::string_view s, std::size_t i) {
  // Makes an index at or past the end valid, since decode reads s[i] unchecked.
  if (i >= s.size()) return 0;
  auto [c, len] = decode(s, i);
  return is_space(c) ? len : 0;
}

std::string_view trim(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    const std::size_t n = space_at(s, b);
    if (!n) break;
    b += n;
  }
  std::size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last character.
    std::size_t k = e - 1;
    while (k > b && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    // The space must fill all the bytes from k to e; otherwise the tail is not one whole
    // white-space character and trimming stops.
    if (space_at(s, k) != e - k) break;
    e = k;
  }
  return s.substr(b, e - b);
}

// The words are views into s and must not outlive its storage.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size()) {
      const std::size_t n = space_at(s, i);
      if (!n) break;
      i += n;
    }
    // Trailing white space ends here without adding an empty word.
    if (i >= s.size()) break;
    const std::size_t start = i;
    while (i < s.size() && !space_at(s, i)) i += decode(s, i).second;
    out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so v never wraps. At v = 1844674407370955161 a digit 5 still fits
    // and gives the maximum, while 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Cuts only between decoded characters; a text shorter than n is returned whole.
std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) i += decode(s, i).second;
  return s.substr(0, i);
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += decode(s, i).second) ++n;
  return n;
}

}  // namespace vesk::repl::commands::text
