// Text measures over UTF-8, with display widths from utf8proc.
#include "vesk/tui/measure.h"

#include <utf8proc.h>

namespace vesk::tui {

// Measures and splits text by stepping through it with one decoder, which moves at least one byte
// each time, so the loops end on ill-formed input too. Callers check that the index is below the
// size before each step.
char32_t next_char(std::string_view s, std::size_t& i) {
  utf8proc_int32_t cp = 0;
  utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                        utf8proc_ssize_t(s.size() - i), &cp);
  if (n <= 0) {
    ++i;
    return 0xFFFD;
  }
  i += std::size_t(n);
  return char32_t(cp);
}

void append_utf8(std::string& out, char32_t cp) {
  // Four bytes hold the longest UTF-8 sequence.
  utf8proc_uint8_t buf[4];
  utf8proc_ssize_t n = utf8proc_encode_char(utf8proc_int32_t(cp), buf);
  out.append(reinterpret_cast<const char*>(buf), std::size_t(n));
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) next_char(s, i);
  return n;
}

static bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7f && cp < 0xa0); }

int char_width(char32_t cp) {
  if (is_control(cp)) return 0;
  int w = utf8proc_charwidth(utf8proc_int32_t(cp));
  return w < 0 ? 0 : w;
}

std::size_t display_width(std::string_view s) {
  std::size_t w = 0;
  for (std::size_t i = 0; i < s.size();) w += std::size_t(char_width(next_char(s, i)));
  return w;
}

std::size_t byte_offset_of_char(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) next_char(s, i);
  return i;
}

std::vector<Grapheme> graphemes(std::string_view s) {
  std::vector<Grapheme> out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t start = i;
    char32_t cp = next_char(s, i);
    // This test must come before the width test: controls also have width 0 and would otherwise
    // join the grapheme before them.
    if (is_control(cp)) continue;
    int w = char_width(cp);
    if (w == 0) {
      // "e" followed by U+0301 becomes one grapheme of three bytes and width 1.
      if (!out.empty()) out.back().symbol.append(s.substr(start, i - start));
      continue;
    }
    Grapheme g;
    g.symbol.assign(s.substr(start, i - start));
    g.width = w;
    out.push_back(std::move(g));
  }
  return out;
}

}  // namespace vesk::tui
