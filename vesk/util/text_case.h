// Case mapping and character classes of Unicode text, language-neutral: what matching and
// display need of words in any script, without a locale.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vesk::util {

// The full lowercase mapping (U+0130 becomes "i" and a combining dot; a capital sigma at the
// end of a word becomes the final form). Ill-formed UTF-8 is read as U+FFFD first.
std::string lower_full(std::string_view text);
// The full uppercase mapping ("ß" becomes "SS", ligatures their letters).
std::string upper_full(std::string_view text);

// A letter (general category L) or a decimal digit (Nd).
bool is_letter_or_digit(char32_t c);
// A number of any kind (Nd, Nl, No).
bool is_number(char32_t c);
// Unicode's Alphabetic property.
bool is_alphabetic(char32_t c);

namespace unicode_tables {
struct CodeRange {
  char32_t first, last;
};
extern const CodeRange kAlphabetic[];
extern const std::size_t kAlphabeticCount;
extern const CodeRange kCased[];
extern const std::size_t kCasedCount;
extern const CodeRange kCaseIgnorable[];
extern const std::size_t kCaseIgnorableCount;
}  // namespace unicode_tables

}  // namespace vesk::util
