// UTF-8 conversion and streaming hold-back.
#include "win-tarvo-server/tokenizer/utf8.h"

namespace quon {

namespace tok {

// Converts between UTF-8 and code points, and finds where byte text can be cut or emitted without
// splitting a character. Decoding here is lenient: it checks the shape of sequences, not overlong
// forms or surrogates. The streaming feed applies those checks too, and carries an unfinished tail
// between calls in the caller's pending string, so one stream must keep using the same string.
std::vector<uint32_t> utf8_decode(std::string_view text) {
  std::vector<uint32_t> out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size(), i = 0;
  while (i < n) {
    unsigned char b = s[i];
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    if (b < 0xC0) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    int need;
    uint32_t v;
    if (b < 0xE0) {
      need = 1;
      v = b & 0x1F;
    } else if (b < 0xF0) {
      need = 2;
      v = b & 0x0F;
    } else {
      need = 3;
      v = b & 0x07;
    }
    ++i;
    bool bad = false;
    for (int k = 0; k < need; ++k) {
      // Text ending inside a sequence yields the bits gathered so far: E2 82 gives (2 << 6) | 2 =
      // 0x82.
      if (i >= n) {
        out.push_back(v);
        return out;
      }
      // The offending byte is not consumed, so the outer loop decodes it afresh: E2 41 gives
      // U+FFFD, then 'A'.
      if ((s[i] & 0xC0) != 0x80) {
        bad = true;
        break;
      }
      v = (v << 6) | (s[i] & 0x3F);
      ++i;
    }
    out.push_back(bad ? 0xFFFD : v);
  }
  return out;
}

void utf8_append(std::string& out, uint32_t cp) {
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

std::string utf8_encode(const std::vector<uint32_t>& cps) {
  std::string out;
  out.reserve(cps.size());
  for (uint32_t cp : cps) utf8_append(out, cp);
  return out;
}

}  // namespace tok

std::string utf8_stream_feed(std::string& pending, std::string_view chunk) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  pending.append(chunk);
  std::string out;
  const auto* s = reinterpret_cast<const unsigned char*>(pending.data());
  size_t n = pending.size(), i = 0;
  while (i < n) {
    unsigned char b = s[i];
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    size_t len;
    uint32_t min;
    // C0 and C1 could only begin overlong forms, and F5 and above would exceed 0x10FFFF, so these
    // fall through to the replacement branch along with stray continuation bytes.
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
      min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      min = 0x10000;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    // Only the lead byte decides the wait; the bytes after it are checked once the full length has
    // arrived.
    if (n - i < len) break;  // the rest of the character is still to come
    uint32_t v = b & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    bool ok = true;
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      v = (v << 6) | (s[i + k] & 0x3F);
    }
    // E0 80 80 decodes to 0, below the three-byte minimum 0x800, so it is rejected. Only its first
    // byte is then skipped, and each 80 becomes another U+FFFD.
    if (ok && (v < min || (v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF)) ok = false;
    if (ok) {
      out.append(pending, i, len);
      i += len;
    } else {
      out += kReplacement;
      ++i;
    }
  }
  // Erasing waits until after the loop because s points into pending and i indexes it.
  pending.erase(0, i);
  return out;
}

size_t utf8_prefix_boundary(std::string_view text, size_t pos) {
  if (pos >= text.size()) return text.size();
  if (pos == 0) return 0;
  // Steps back over continuation bytes to a lead byte: in 61 E2 82 AC, position 3 moves to 1.
  while ((static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) {
    --pos;
    if (pos == 0) return 0;
  }
  return pos;
}

}  // namespace quon
