// The three measures of text, kept apart on purpose: bytes (storage), characters (code points,
// what a cursor counts) and display columns (what a terminal shows: wide characters take two,
// combining marks none).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::tui {

inline std::size_t byte_len(std::string_view s) { return s.size(); }

// Code points; an ill-formed byte counts as one.
std::size_t char_count(std::string_view s);

// Display columns of a code point: 2 for wide, 0 for combining marks and controls, else 1.
int char_width(char32_t cp);
std::size_t display_width(std::string_view s);

// Decodes the code point at `s[i]` and advances `i` past it; an ill-formed byte decodes as
// U+FFFD and advances by one.
char32_t next_char(std::string_view s, std::size_t& i);
void append_utf8(std::string& out, char32_t cp);

// The byte offset of character `n` (or s.size() when there are fewer).
std::size_t byte_offset_of_char(std::string_view s, std::size_t n);

// What one cell shows: a base character with the zero-width marks that follow it.
struct Grapheme {
  std::string symbol;
  int width = 1;
};

// Splits `s` into graphemes for cells. Zero-width marks join the grapheme before them (and are
// dropped at the start); control characters are dropped.
std::vector<Grapheme> graphemes(std::string_view s);

}  // namespace vesk::tui
