// Case mapping over utf8proc's simple mappings and full case folding, with the generated
// property tables for what utf8proc does not answer.
#include "vesk/util/text_case.h"

#include <utf8proc.h>

#include <algorithm>
#include <vector>

#include "vesk/util/utf8.h"

namespace vesk::util {
namespace {

using unicode_tables::CodeRange;

// Needs a table sorted by first with no overlaps. upper_bound finds the first range starting after
// c, so only the one before it can hold c. With ranges 65-90 and 97-122, 95 lands on the second,
// and the one before ends at 90, so the answer is false; 100 lands on the end and is found in
// 97-122.
bool in(const CodeRange* table, std::size_t count, char32_t c) {
  const CodeRange* end = table + count;
  const CodeRange* it =
      std::upper_bound(table, end, c, [](char32_t v, const CodeRange& r) { return v < r.first; });
  return it != table && c <= (it - 1)->last;
}

bool cased(char32_t c) { return in(unicode_tables::kCased, unicode_tables::kCasedCount, c); }
bool case_ignorable(char32_t c) {
  return in(unicode_tables::kCaseIgnorable, unicode_tables::kCaseIgnorableCount, c);
}

std::vector<char32_t> code_points(std::string_view text) {
  const std::string valid = is_valid_utf8(text) ? std::string(text) : to_utf8_lossy(text);
  std::vector<char32_t> out;
  // A code point takes at least one byte, so the byte count is enough room.
  out.reserve(valid.size());
  // next_code_point moves i past the character it returns, so the loop has no step of its own.
  for (std::size_t i = 0; i < valid.size();) out.push_back(next_code_point(valid, i));
  return out;
}

void append(std::string& out, char32_t c) {
  utf8proc_uint8_t buf[4];
  const utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

utf8proc_category_t category(char32_t c) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(c));
}

// Final_Sigma: a cased letter before (case-ignorable characters between), none after.
bool final_sigma(const std::vector<char32_t>& cps, std::size_t at) {
  // Looks back for the nearest character that is not case-ignorable. That test comes first, so a
  // character in both tables is skipped and not taken as a letter.
  std::size_t i = at;
  bool before = false;
  while (i > 0) {
    const char32_t c = cps[--i];
    if (case_ignorable(c)) continue;
    before = cased(c);
    break;
  }
  if (!before) return false;
  // The same search forwards. In "ΟΣ'" the apostrophe is skipped and the end is reached, so the
  // sigma is final; in "ΣΑ" the backward search has already failed.
  for (std::size_t j = at + 1; j < cps.size(); ++j) {
    if (case_ignorable(cps[j])) continue;
    return !cased(cps[j]);
  }
  return true;
}

}  // namespace

// Decodes the whole text first, because the form of a sigma depends on its neighbours. Other
// characters map one to one, except U+0130.
std::string lower_full(std::string_view text) {
  const std::vector<char32_t> cps = code_points(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const char32_t c = cps[i];
    // utf8proc_tolower returns a single code point, so this two-character result is written by
    // hand.
    if (c == 0x0130) {
      append(out, 0x0069);
      append(out, 0x0307);
    } else if (c == 0x03A3) {
      append(out, final_sigma(cps, i) ? 0x03C2 : 0x03C3);
    } else {
      append(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
    }
  }
  return out;
}

std::string upper_full(std::string_view text) {
  const std::vector<char32_t> cps = code_points(text);
  std::string out;
  out.reserve(text.size());
  for (const char32_t c : cps) {
    // Where the uppercase of a character is several characters ("ß", ligatures, Greek with a
    // subscript iota), they are the uppercases of its full case folding; capitals fold so too
    // ("ẞ" to "ss") but stay as they are.
    utf8proc_int32_t folded[4];
    // The call requires this pointer, but it matters only for grapheme boundaries, which are not
    // requested here.
    utf8proc_int32_t last_boundclass = 0;
    // The result is the number of code points needed, which can exceed the buffer, or a negative
    // error code.
    const utf8proc_ssize_t n =
        category(c) == UTF8PROC_CATEGORY_LU
            ? 1
            : utf8proc_decompose_char(static_cast<utf8proc_int32_t>(c), folded, 4,
                                      UTF8PROC_CASEFOLD, &last_boundclass);
    // "ß" folds to "ss", so n is 2 and "SS" is written. Any count outside 2 to 4, errors included,
    // falls back to the simple mapping of c itself.
    if (n > 1 && n <= 4) {
      for (utf8proc_ssize_t k = 0; k < n; ++k)
        append(out, static_cast<char32_t>(utf8proc_toupper(folded[k])));
    } else {
      // Titlecase "ǅ" is not category Lu, but it folds to one character, so it ends here and
      // becomes "Ǆ".
      append(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c))));
    }
  }
  return out;
}

// Combining marks and non-decimal numbers are left out: the Roman numeral U+2167 is a number but
// gives false here.
bool is_letter_or_digit(char32_t c) {
  switch (category(c)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
      return true;
    default:
      return false;
  }
}

// Wider than the digits above: superscript two (No) counts too.
bool is_number(char32_t c) {
  const utf8proc_category_t k = category(c);
  return k == UTF8PROC_CATEGORY_ND || k == UTF8PROC_CATEGORY_NL || k == UTF8PROC_CATEGORY_NO;
}

// Uses the property table because the general category is not enough: circled A (U+24B6) is a
// symbol by category and still alphabetic.
bool is_alphabetic(char32_t c) {
  return in(unicode_tables::kAlphabetic, unicode_tables::kAlphabeticCount, c);
}

}  // namespace vesk::util
