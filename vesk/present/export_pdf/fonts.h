// The four standard faces the export writes with, their WinAnsi encoding and advance widths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vesk::present::export_pdf {

struct FontFace {
  std::string_view resource;   // "/F1" ...
  std::string_view base_font;  // "Helvetica" ...
};

// Font index 0 regular, 1 bold, 2 mono, 3 italic.
const FontFace& face(std::uint8_t font);

// The code point starting at byte `i` (U+FFFD for an ill-formed sequence, which then costs one
// byte); `i` moves past it.
char32_t next_char(std::string_view text, std::size_t& i);

// The byte WinAnsiEncoding gives the character, "?" when the encoding cannot hold it (control
// characters, CJK, emoji ...).
unsigned char win_ansi_byte(char32_t cp);

// Advance width of one encoded byte in thousandths of the font size.
unsigned advance(std::uint8_t font, unsigned char byte);

// Width in points of the text as the face draws it at `size`.
double text_width(std::string_view text, std::uint8_t font, float size);

}  // namespace vesk::present::export_pdf
