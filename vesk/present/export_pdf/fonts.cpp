/*
 * Turns UTF-8 text into the single bytes the PDF's standard fonts understand and measures them.
 * next_char takes one code point off the text, win_ansi_byte maps it to a byte, and advance looks
 * up that byte's width; text_width chains the three over a whole string. A measured width holds
 * only if the text is drawn with the same mapping, since a character the encoding lacks is
 * measured as "?". The tables are constant, so calls share no changing state.
 */
#include "vesk/present/export_pdf/fonts.h"

#include <array>

namespace vesk::present::export_pdf {
namespace {

// Advance widths in thousandths of the font size for the WinAnsi bytes 32 to 255, taken from
// the standard faces' metrics; bytes the encoding leaves unused carry the width of "?", which
// is what stands in for them. The oblique face shares the regular face's widths.
constexpr std::array<std::uint16_t, 224> kHelvetica = {
    278,  278, 355, 556, 556,  889, 667, 191, 333, 333, 389, 584,  278, 333,  278,  278,  556, 556,
    556,  556, 556, 556, 556,  556, 556, 556, 278, 278, 584, 584,  584, 556,  1015, 667,  667, 722,
    722,  667, 611, 778, 722,  278, 500, 667, 556, 833, 722, 778,  667, 778,  722,  667,  611, 722,
    667,  944, 667, 667, 611,  278, 278, 278, 469, 556, 333, 556,  556, 500,  556,  556,  278, 556,
    556,  222, 222, 500, 222,  833, 556, 556, 556, 556, 333, 500,  278, 556,  500,  722,  500, 500,
    500,  334, 260, 334, 584,  556, 556, 556, 222, 556, 333, 1000, 556, 556,  333,  1000, 667, 333,
    1000, 556, 611, 556, 556,  222, 222, 333, 333, 350, 556, 1000, 333, 1000, 500,  333,  944, 556,
    500,  667, 278, 333, 556,  556, 556, 556, 260, 556, 333, 737,  370, 556,  584,  333,  737, 333,
    400,  584, 333, 333, 333,  556, 537, 278, 333, 333, 365, 556,  834, 834,  834,  611,  667, 667,
    667,  667, 667, 667, 1000, 722, 667, 667, 667, 667, 278, 278,  278, 278,  722,  722,  778, 778,
    778,  778, 778, 584, 778,  722, 722, 722, 722, 667, 667, 611,  556, 556,  556,  556,  556, 556,
    889,  500, 556, 556, 556,  556, 278, 278, 278, 278, 556, 556,  556, 556,  556,  556,  556, 584,
    611,  556, 556, 556, 556,  500, 556, 500,
};

// Indexed like the regular table, by byte minus 32: "A" is byte 65, entry 33, which is 722 here
// against 667 in the regular face.
constexpr std::array<std::uint16_t, 224> kHelveticaBold = {
    278,  333, 474, 556, 556,  889, 722, 238, 333, 333, 389, 584,  278, 333,  278, 278,  556, 556,
    556,  556, 556, 556, 556,  556, 556, 556, 333, 333, 584, 584,  584, 611,  975, 722,  722, 722,
    722,  667, 611, 778, 722,  278, 556, 722, 611, 833, 722, 778,  667, 778,  722, 667,  611, 722,
    667,  944, 667, 667, 611,  333, 278, 333, 584, 556, 333, 556,  611, 556,  611, 556,  333, 611,
    611,  278, 278, 556, 278,  889, 611, 611, 611, 611, 389, 556,  333, 611,  556, 778,  556, 556,
    500,  389, 280, 389, 584,  611, 556, 611, 278, 556, 500, 1000, 556, 556,  333, 1000, 667, 333,
    1000, 611, 611, 611, 611,  278, 278, 500, 500, 350, 556, 1000, 333, 1000, 556, 333,  944, 611,
    500,  667, 278, 333, 556,  556, 556, 556, 280, 556, 333, 737,  370, 556,  584, 333,  737, 333,
    400,  584, 333, 333, 333,  611, 556, 278, 333, 333, 365, 556,  834, 834,  834, 611,  722, 722,
    722,  722, 722, 722, 1000, 722, 667, 667, 667, 667, 278, 278,  278, 278,  722, 722,  778, 778,
    778,  778, 778, 584, 778,  722, 722, 722, 722, 667, 667, 611,  556, 556,  556, 556,  556, 556,
    889,  556, 556, 556, 556,  556, 278, 278, 278, 278, 611, 611,  611, 611,  611, 611,  611, 584,
    611,  611, 611, 611, 611,  556, 611, 556,
};

// The code points WinAnsiEncoding places at 0x80 to 0x9F (0 where the encoding has none).
constexpr std::array<char32_t, 32> kHigh = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

}  // namespace

const FontFace& face(std::uint8_t font) {
  static const std::array<FontFace, 4> kFaces = {{
      {"/F1", "Helvetica"},
      {"/F2", "Helvetica-Bold"},
      {"/F3", "Courier"},
      {"/F4", "Helvetica-Oblique"},
  }};
  // An index past the table falls back to the regular face, and advance measures such an index
  // with the regular widths too, so the two agree.
  return kFaces[font < 4 ? font : 0];
}

// The caller must make sure `i` is below text.size(), as the first byte is read unchecked. Each
// return moves `i` forward by at least one, so a loop over the text always ends.
char32_t next_char(std::string_view text, std::size_t& i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = b(i);
  std::size_t len = 0;
  char32_t cp = 0;
  if (c < 0x80) {
    ++i;
    return c;
  } else if (c >= 0xC2 && c <= 0xDF) {
    // C0 and C1 are left out of the two-byte range because they could only start overlong forms of
    // ASCII; they fall through to the replacement case.
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    ++i;
    return 0xFFFD;
  }
  // The sequence is cut off by the end of the text; testing this first keeps the loop below from
  // reading past it.
  if (text.size() - i < len) {
    ++i;
    return 0xFFFD;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) {
      // Only the lead byte is skipped, so what follows is decoded afresh: C3 41 yields U+FFFD and
      // then "A".
      ++i;
      return 0xFFFD;
    }
    // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes 3 * 64 + 41 = 233, the
    // code point of é.
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Values that fit a shorter sequence are ill-formed. Two-byte forms need no test, since their
  // lead bytes start at C2.
  const bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
  // Rejects surrogates and values beyond Unicode, such as F4 90 80 80, which would be 0x110000.
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

unsigned char win_ansi_byte(char32_t cp) {
  if (cp >= 0x20 && cp <= 0x7E) return static_cast<unsigned char>(cp);
  if (cp >= 0xA0 && cp <= 0xFF) return static_cast<unsigned char>(cp);
  // The slot number gives the byte: U+2014 sits in slot 23, so it becomes 0x97. Without the test
  // for 0, a NUL character would match an unused slot.
  for (std::size_t k = 0; k < kHigh.size(); ++k)
    if (kHigh[k] != 0 && kHigh[k] == cp) return static_cast<unsigned char>(0x80 + k);
  return '?';
}

unsigned advance(std::uint8_t font, unsigned char byte) {
  if (font == 2) return 600;
  // Bytes from 32 to 255 give 0 to 223, exactly the table's range; lower ones are measured as "?"
  // instead of wrapping below zero.
  const unsigned idx = byte >= 32 ? byte - 32u : '?' - 32u;
  return font == 1 ? kHelveticaBold[idx] : kHelvetica[idx];
}

// Widths are summed as integers and scaled once, so rounding does not build up. "Hi" in the
// regular face at size 10 is (722 + 222) * 10 / 1000 = 9.44 points.
double text_width(std::string_view text, std::uint8_t font, float size) {
  unsigned long total = 0;
  for (std::size_t i = 0; i < text.size();)
    total += advance(font, win_ansi_byte(next_char(text, i)));
  return static_cast<double>(total) * static_cast<double>(size) / 1000.0;
}

}  // namespace vesk::present::export_pdf
