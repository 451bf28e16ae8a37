// Full case mapping and the character classes, on the cases where a per-character mapping or
// a general category alone would be wrong.
#include "vesk/util/text_case.h"

#include <gtest/gtest.h>

namespace vesk::util {
namespace {

TEST(TextCase, FullMappings) {
  struct Row {
    const char* text;
    const char* lower;
    const char* upper;
  } rows[] = {
      {"Hello World", "hello world", "HELLO WORLD"},
      {"\xc4\xb0stanbul", "i\xcc\x87stanbul", "\xc4\xb0STANBUL"},  // İ: two characters
      {"stra\xc3\x9f"
       "e",
       "stra\xc3\x9f"
       "e",
       "STRASSE"},                                           // ß
      {"\xe1\xba\x9e", "\xc3\x9f", "\xe1\xba\x9e"},          // ẞ stays a capital
      {"\xef\xac\x81le", "\xef\xac\x81le", "FILE"},          // the ﬁ ligature
      {"\xe1\xbe\xb3", "\xe1\xbe\xb3", "\xce\x91\xce\x99"},  // ᾳ: ΑΙ
      {"\xc7\x85", "\xc7\x86", "\xc7\x84"},                  // ǅ titlecase
      // Final sigma: at the end of a word only, case-ignorable characters skipped.
      {"\xce\x9f\xce\x94\xce\x9f\xce\xa3", "\xce\xbf\xce\xb4\xce\xbf\xcf\x82",
       "\xce\x9f\xce\x94\xce\x9f\xce\xa3"},
      {"\xce\x9f\xce\xa3'", "\xce\xbf\xcf\x82'", "\xce\x9f\xce\xa3'"},
      {"\xce\xa3\xce\x91", "\xcf\x83\xce\xb1", "\xce\xa3\xce\x91"},
      {"\xce\xa3", "\xcf\x83", "\xce\xa3"},
      {"A\xce\xa3 B", "a\xcf\x82 b", "A\xce\xa3 B"},
      // Ill-formed bytes read as U+FFFD.
      {"a\xffZ", "a\xef\xbf\xbdz", "A\xef\xbf\xbdZ"},
      {"", "", ""},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(lower_full(r.text), r.lower) << r.text;
    EXPECT_EQ(upper_full(r.text), r.upper) << r.text;
  }
}

TEST(TextCase, Classes) {
  struct Row {
    char32_t c;
    bool letter_or_digit, number, alphabetic;
  } rows[] = {
      {U'a', true, false, true},     {U'7', true, true, false},
      {0x00B2, false, true, false},   // superscript two: No
      {0x2167, false, true, true},    // Roman numeral eight: Nl, Alphabetic
      {0x093F, false, false, true},   // Devanagari vowel sign: Mc, Other_Alphabetic
      {0x0301, false, false, false},  // combining acute
      {0x24B6, false, false, true},   // circled A: So, Other_Alphabetic
      {0x4E2D, true, false, true},   {U'-', false, false, false},
      {0xFFFD, false, false, false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(is_letter_or_digit(r.c), r.letter_or_digit) << std::hex << unsigned(r.c);
    EXPECT_EQ(is_number(r.c), r.number) << std::hex << unsigned(r.c);
    EXPECT_EQ(is_alphabetic(r.c), r.alphabetic) << std::hex << unsigned(r.c);
  }
}

}  // namespace
}  // namespace vesk::util
