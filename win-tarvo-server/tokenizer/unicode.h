// Unicode general-category tables (Unicode 16.0, generated) and the character classes the
// pre-tokenizer's split is defined over.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quon::tok {

// One inclusive run of code points; tables are sorted by `first`, disjoint and never adjacent.
struct Range {
  uint32_t first;
  uint32_t last;
};

extern const Range L_RANGES[];  // L: Lu, Ll, Lt, Lm, Lo
extern const size_t L_RANGES_COUNT;
extern const Range M_RANGES[];  // M: Mn, Mc, Me
extern const size_t M_RANGES_COUNT;
extern const Range N_RANGES[];  // N: Nd, Nl, No
extern const size_t N_RANGES_COUNT;
extern const Range ZS[];  // Zs without U+0020
extern const size_t ZS_COUNT;

// Binary search of `cp` in a class table; false for anything outside every range.
bool unicode_in(const Range* table, size_t count, uint32_t cp);

bool is_letter(uint32_t cp);
bool is_mark(uint32_t cp);
bool is_number(uint32_t cp);
// The Unicode White_Space property: U+0009..U+000D, U+0020, U+0085, U+2028, U+2029 and Zs.
bool is_space(uint32_t cp);

// Class bits of one code point, answered from a two-level table built once from the ranges
// above, so the hot split loop never searches.
enum CharClass : uint8_t {
  kClassLetter = 1,
  kClassNumber = 2,
  kClassSpace = 4,
  kClassMark = 8,
};
uint8_t char_class(uint32_t cp);

}  // namespace quon::tok
