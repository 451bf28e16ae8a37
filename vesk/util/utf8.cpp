// UTF-8 validation, lossy repair and boundary-safe cutting.
#include "vesk/util/utf8.h"

#include <cstdint>
#include <fstream>
#include <sstream>

namespace vesk::util {
namespace {

// Length of the well-formed sequence starting at `i`, or the length of the maximal ill-formed
// prefix there as a negative number (at least -1).
int sequence_length(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t b0 = byte(i);
  if (b0 < 0x80) return 1;
  int need;
  std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;  // no overlongs
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
  } else {
    // Bytes 0x80 to 0xC1 and 0xF5 to 0xFF cannot start a sequence: they are continuation bytes,
    // leads of overlongs, or leads past U+10FFFF.
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    // The text ends early, and the k bytes seen so far form one bad prefix: E6 97 at the end gives
    // -2.
    if (i + k >= s.size()) return -k;
    const std::uint8_t b = byte(i + k);
    const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    // The offending byte is not counted, as it may start a valid sequence itself. In ED A0 80, A0
    // exceeds 0x9F, so the result is -1 and A0 is examined next.
    if (!ok) return -k;
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const int n = sequence_length(bytes, i);
    if (n < 0) return false;
    i += n;
  }
  return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const int n = sequence_length(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      // The length is never 0, so the loop advances on bad input too.
      i += -n;
    }
  }
  return out;
}

std::string_view head_at_boundary(std::string_view text, std::size_t max_bytes) {
  if (max_bytes >= text.size()) return text;
  // text[end] is the first byte cut off, so a continuation byte there means the cut splits a
  // character. For "a", C3 A9, "z" and a limit of 2, A9 moves the cut back to C3 and leaves "a".
  for (std::size_t end = max_bytes;; --end) {
    const auto b = static_cast<std::uint8_t>(text[end]);
    if (b < 0x80 || b > 0xBF) return text.substr(0, end);
    // Tested before the decrement, which would wrap an unsigned zero.
    if (end == 0) return {};
  }
}

std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  // An empty file sets the fail bit on ss, not the bad bit on in, so it yields an empty string.
  if (in.bad()) return std::nullopt;
  std::string text = std::move(ss).str();
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto b0 = static_cast<std::uint8_t>(text[i]);
  const int n = b0 < 0x80 ? 1 : b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 1;
  // The shift leaves the payload bits of the lead: for E2 82 AC, n is 3, the mask is 0x0F, and the
  // loop builds 0x20AC.
  char32_t c = n == 1 ? b0 : b0 & (0x7F >> n);
  for (int k = 1; k < n && i + k < text.size(); ++k)
    c = (c << 6) | (static_cast<std::uint8_t>(text[i + k]) & 0x3F);
  i += static_cast<std::size_t>(n);
  return c;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t next = start;
    if (!is_white_space(next_code_point(text, next))) break;
    start = next;
  }
  std::size_t end = start;
  for (std::size_t i = start; i < text.size();) {
    // The call has already moved i past the character, so end lands just after the last visible
    // one.
    if (!is_white_space(next_code_point(text, i))) end = i;
  }
  return text.substr(start, end - start);
}

}  // namespace vesk::util
