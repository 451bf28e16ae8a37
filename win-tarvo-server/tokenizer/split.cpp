// The GPT-2-family pattern split as a hand-written scanner, and PCRE2 for any other pattern.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <stdexcept>

#include "win-tarvo-server/tokenizer/components.h"
#include "win-tarvo-server/tokenizer/unicode.h"

namespace quon::tok {

namespace {

// Scanner classes: the Unicode ones plus the few code points the pattern names literally.
enum : uint8_t {
  // These are bit flags and one code point can carry several: a space has kS and kSp, a carriage
  // return has kS and kNl.
  kL = kClassLetter,
  kN = kClassNumber,
  kS = kClassSpace,
  kNl = 16,    // CR or LF
  kSp = 32,    // U+0020
  kApos = 64,  // U+0027
};

// The mask drops every other bit of char_class, so a combining mark ends up with no class and
// counts as other().
uint8_t scan_class(uint32_t cp) {
  uint8_t c = char_class(cp) & (kL | kN | kS);
  if (cp == '\r' || cp == '\n') c |= kNl;
  if (cp == ' ') c |= kSp;
  if (cp == '\'') c |= kApos;
  return c;
}

struct AsciiClasses {
  uint8_t cls[128];
  AsciiClasses() {
    for (uint32_t c = 0; c < 128; ++c) cls[c] = scan_class(c);
  }
};

// The pattern's [^\s\p{L}\p{N}]. The apostrophe flag is not tested, so an apostrophe still counts
// as punctuation.
inline bool other(uint8_t c) { return (c & (kL | kN | kS)) == 0; }

inline uint32_t ascii_lower(uint32_t cp) { return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp; }

// One matcher for each alternative of the pattern, over two parallel arrays of n entries that the
// caller owns. Each matcher needs i < n and sets end, one past the match, only when it returns
// true.
struct Scan {
  const uint32_t* cp;
  const uint8_t* c;
  size_t n;
  DigitRun digits;

  size_t letters_from(size_t j) const {
    while (j < n && (c[j] & kL)) ++j;
    return j;
  }

  // (?i:'s|'t|'re|'ve|'m|'ll|'d), letters folded in ASCII only.
  bool contraction(size_t i, size_t& end) const {
    if (!(c[i] & kApos) || i + 1 >= n) return false;
    uint32_t x = ascii_lower(cp[i + 1]);
    if (x == 's' || x == 't' || x == 'm' || x == 'd') {
      end = i + 2;
      return true;
    }
    // The two-letter endings need a third code point. "'rx" fails here and is then taken whole by
    // word(), with the apostrophe as its lead.
    if (i + 2 < n) {
      uint32_t y = ascii_lower(cp[i + 2]);
      if (((x == 'r' || x == 'v') && y == 'e') || (x == 'l' && y == 'l')) {
        end = i + 3;
        return true;
      }
    }
    return false;
  }

  // [^\r\n\p{L}\p{N}]?\p{L}+
  bool word(size_t i, size_t& end) const {
    if (c[i] & kL) {
      end = letters_from(i);
      return true;
    }
    // One lead character may be a space, a mark or punctuation, but not a digit or a line break;
    // this is how " world" keeps its blank.
    if (!(c[i] & (kNl | kN)) && i + 1 < n && (c[i + 1] & kL)) {
      end = letters_from(i + 1);
      return true;
    }
    return false;
  }

  bool numbers(size_t i, size_t& end) const {
    if (!(c[i] & kN)) return false;
    // n stands for no limit, since a run can't be longer than the text. With kUpToThree, "12345"
    // gives "123" and then "45".
    size_t limit = digits == DigitRun::kOne ? 1 : digits == DigitRun::kUpToThree ? 3 : n;
    size_t j = i + 1;
    while (j < n && j - i < limit && (c[j] & kN)) ++j;
    end = j;
    return true;
  }

  //  ?[^\s\p{L}\p{N}]+[\r\n]*
  bool punct(size_t i, size_t& end) const {
    size_t j = i;
    // Only U+0020 may lead, so "\t!!" splits after the tab. If the space is not followed by
    // punctuation, j stays on it and the next test fails.
    if ((c[i] & kSp) && i + 1 < n && other(c[i + 1])) j = i + 1;
    if (!other(c[j])) return false;
    while (j < n && other(c[j])) ++j;
    while (j < n && (c[j] & kNl)) ++j;
    end = j;
    return true;
  }

  // \s*[\r\n]+ | \s+(?!\S) | \s+
  size_t whitespace(size_t i) const {
    // last_nl == n means no line break seen, as no index reaches n.
    size_t e = i, last_nl = n;
    while (e < n && (c[e] & kS)) {
      if (c[e] & kNl) last_nl = e;
      ++e;
    }
    // Cuts after the last line break of the run, as the greedy pattern does: in "  \n\n  b" the
    // first piece is "  \n\n" and the two blanks are left for the next step.
    if (last_nl != n) return last_nl + 1;
    // A run that reaches the end of the text is taken whole; a single whitespace character has
    // nothing to give back.
    if (e == n || e - i < 2) return e;
    // Leaves the last whitespace character to lead what follows: "  word" gives " " and " word".
    return e - 1;
  }

  size_t step(size_t i) const {
    size_t end;
    // The order is the pattern's and it decides the result: with word() first, "'sup" would stay
    // whole instead of giving "'s" and "up". What none of the four accept is whitespace, so each
    // step advances by at least one code point and the caller's loop ends.
    if (contraction(i, end) || word(i, end) || numbers(i, end) || punct(i, end)) return end;
    return whitespace(i);
  }
};

}  // namespace

// Appends (byte offset, byte length) pairs to out without clearing it. The text is decoded into
// code points, classes and byte offsets, scanned by code point, then mapped back to bytes. Offsets
// are 32-bit, which limits the text to under 4 GiB.
void split_gpt2_ranges(std::string_view text, DigitRun digits,
                       std::vector<std::pair<uint32_t, uint32_t>>& out) {
  static const AsciiClasses ascii;
  // Kept per thread so that repeated calls reuse the capacity and concurrent calls do not share
  // buffers.
  thread_local std::vector<uint32_t> cps;
  thread_local std::vector<uint8_t> cls;
  thread_local std::vector<uint32_t> off;
  cps.clear();
  cls.clear();
  off.clear();
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t len = text.size();
  size_t i = 0;
  // The decoder's lenient rules: a stray or broken sequence is one U+FFFD, a truncated one at
  // the end is the value of the bytes present.
  while (i < len) {
    off.push_back(static_cast<uint32_t>(i));
    unsigned char b = s[i];
    if (b < 0x80) {
      cps.push_back(b);
      cls.push_back(ascii.cls[b]);
      ++i;
      continue;
    }
    uint32_t v = 0xFFFD;
    if (b < 0xC0) {
      ++i;
    } else {
      int need = b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
      v = b & (need == 1 ? 0x1F : need == 2 ? 0x0F : 0x07);
      ++i;
      for (int k = 0; k < need && i < len; ++k) {
        // The offending byte is not consumed; it starts the next code point, so "\xC3(" yields
        // U+FFFD and then '('.
        if ((s[i] & 0xC0) != 0x80) {
          v = 0xFFFD;
          break;
        }
        v = (v << 6) | (s[i] & 0x3F);
        ++i;
      }
    }
    cps.push_back(v);
    cls.push_back(scan_class(v));
  }
  // One extra offset, so that off[e] is also valid when a piece ends at the end of the text.
  off.push_back(static_cast<uint32_t>(len));
  Scan scan{cps.data(), cls.data(), cps.size(), digits};
  for (size_t p = 0; p < scan.n;) {
    size_t e = scan.step(p);
    // Pieces are slices of the original bytes and each starts where the last ended, so malformed
    // input is kept as it was and the pieces join to the whole text.
    out.emplace_back(off[p], off[e] - off[p]);
    p = e;
  }
}

std::vector<std::string> split_gpt2(std::string_view text, DigitRun digits) {
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  split_gpt2_ranges(text, digits, ranges);
  std::vector<std::string> out;
  out.reserve(ranges.size());
  for (auto [o, n] : ranges) out.emplace_back(text.substr(o, n));
  return out;
}

// ---- PCRE2 ------------------------------------------------------------------------------

namespace {

// The files' patterns come from a dialect where \s is Unicode White_Space; PCRE2's own \s
// leaves out U+0085, so both escapes are spelled out as the property.
std::string rewrite_pattern(const std::string& p) {
  std::string out;
  out.reserve(p.size() + 32);
  for (size_t i = 0; i < p.size(); ++i) {
    // An escape is consumed as a pair, so in an escaped backslash followed by s the s stays a
    // plain letter.
    if (p[i] == '\\' && i + 1 < p.size()) {
      char e = p[i + 1];
      if (e == 's') {
        out += "\\p{White_Space}";
      } else if (e == 'S') {
        out += "\\P{White_Space}";
      } else {
        out += p[i];
        out += e;
      }
      ++i;
    } else {
      out += p[i];
    }
  }
  return out;
}

size_t char_len_at(const unsigned char* s, size_t i, size_t n) {
  unsigned char b = s[i];
  size_t l = b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  // Capped at the bytes left, so a truncated character can't carry the scan past the end.
  return std::min(l, n - i);
}

}  // namespace

SplitRegex::SplitRegex(const std::string& pattern) {
  std::string p = rewrite_pattern(pattern);
  int err = 0;
  PCRE2_SIZE at = 0;
  // With PCRE2_MATCH_INVALID_UTF malformed text does not make the match fail with an error.
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(p.data()), p.size(),
                    PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &at, nullptr);
  if (!code) {
    PCRE2_UCHAR msg[256];
    pcre2_get_error_message(err, msg, sizeof msg);
    throw std::runtime_error("tok: bad split pattern '" + pattern +
                             "': " + reinterpret_cast<const char*>(msg) + " at offset " +
                             std::to_string(at));
  }
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter if unavailable
  code_ = code;
}

SplitRegex::~SplitRegex() { pcre2_code_free(static_cast<pcre2_code*>(code_)); }

// Appends (byte offset, length) pairs for the non-empty matches; text between matches is not
// reported.
void SplitRegex::matches(std::string_view text,
                         std::vector<std::pair<uint32_t, uint32_t>>& out) const {
  auto* code = static_cast<pcre2_code*>(code_);
  // Match data is written during matching, so each call makes its own and the compiled pattern is
  // only read.
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size(), start = 0;
  while (start < n) {
    // The whole text is passed with a start offset, not a substring, so lookbehind can still see
    // what came before.
    int rc = pcre2_match(code, s, n, start, 0, md, nullptr);
    if (rc < 0) break;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    size_t b = ov[0], e = ov[1];
    if (e == b) {
      // An empty match cuts nothing; step over one character so the scan moves on.
      if (b >= n) break;
      start = b + char_len_at(s, b, n);
      continue;
    }
    out.emplace_back(static_cast<uint32_t>(b), static_cast<uint32_t>(e - b));
    start = e;
  }
  pcre2_match_data_free(md);
}

}  // namespace quon::tok
