// UTF-8 conversion and streaming hold-back, the byte-level alphabet and the Unicode tables.
#include <gtest/gtest.h>

#include "win-tarvo-server/tokenizer/components.h"
#include "win-tarvo-server/tokenizer/unicode.h"
#include "win-tarvo-server/tokenizer/utf8.h"

namespace quon {
namespace {

// The truncated rows follow from shifting in six bits per continuation byte: \xE4 alone leaves its
// payload 4, and \xB8 makes that (4 << 6) | 0x38 = 0x138, which is 0x4E2D >> 6.
TEST(Utf8Decode, LenientCases) {
  struct Case {
    std::string in;
    std::vector<uint32_t> want;
  } cases[] = {
      {"", {}},
      {"aé", {'a', 0xE9}},
      {"\xE4\xB8\xAD", {0x4E2D}},
      {"\xF0\x9F\x98\x80", {0x1F600}},
      {"\x80x", {0xFFFD, 'x'}},     // stray continuation byte
      {"\xC3(", {0xFFFD, '('}},     // broken sequence resumes at the bad byte
      {"a\xE4", {'a', 0x04}},       // cut off: the lead's payload alone
      {"\xE4\xB8", {0x4E2D >> 6}},  // cut off after one continuation byte
      {"\xED\xA0\x80", {0xD800}},   // surrogates are not rejected
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tok::utf8_decode(c.in), c.want) << c.in;
  }
  EXPECT_EQ(tok::utf8_encode({'a', 0xE9, 0x4E2D, 0x1F600}), "aé\xE4\xB8\xAD\xF0\x9F\x98\x80");
}

TEST(Utf8StreamFeed, SplitCharactersAreHeldBack) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  // Each row feeds its chunks in order into one pending buffer.
  struct Case {
    // chunks and emitted run in parallel and must have the same length, with an empty string where
    // nothing may come out yet.
    std::vector<std::string> chunks;
    std::vector<std::string> emitted;
    // What is still pending after the last chunk.
    std::string left;
  } cases[] = {
      {{"ab\xE4", "\xB8\xAD!"}, {"ab", "\xE4\xB8\xAD!"}, ""},
      {{"\xF0", "\x9F", "\x98", "\x80"}, {"", "", "", "\xF0\x9F\x98\x80"}, ""},
      {{"x\xC3", "\xA9"}, {"x", "é"}, ""},
      {{"\xE4", "A", "B"}, {"", "", r + "AB"}, ""},  // a broken tail waits until it is whole
      {{"\xFF"}, {r}, ""},
      {{"\xED\xA0\x80"}, {r + r + r}, ""},          // encoded surrogate
      {{"\xC0\xAF"}, {r + r}, ""},                  // overlong lead
      {{"\xE0\x80\x80"}, {r + r + r}, ""},          // overlong three-byte form
      {{"\xF4\x90\x80\x80"}, {r + r + r + r}, ""},  // above U+10FFFF
      {{"ok\xF0\x9F"}, {"ok"}, "\xF0\x9F"},
  };
  for (const Case& c : cases) {
    // Starts empty for each row and then carries over from chunk to chunk. In the row "\xE4", "A",
    // "B" the lead announces three bytes, so "A" is held back too; "B" completes the count, the
    // sequence proves broken, and the lead becomes U+FFFD while both letters are kept.
    std::string pending;
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      EXPECT_EQ(utf8_stream_feed(pending, c.chunks[i]), c.emitted[i]) << "chunk " << i;
    }
    EXPECT_EQ(pending, c.left);
  }
}

TEST(Utf8PrefixBoundary, StepsBackToCharacterStart) {
  std::string s =
      "a\xE4\xB8\xAD"
      "b";
  EXPECT_EQ(utf8_prefix_boundary(s, 0), 0u);
  EXPECT_EQ(utf8_prefix_boundary(s, 1), 1u);
  // The three-byte character fills offsets 1 to 3, so a cut at 2 or 3 falls back to 1, while 4 is
  // already a boundary.
  EXPECT_EQ(utf8_prefix_boundary(s, 2), 1u);
  EXPECT_EQ(utf8_prefix_boundary(s, 3), 1u);
  EXPECT_EQ(utf8_prefix_boundary(s, 4), 4u);
  // A position past the end is clamped to the length.
  EXPECT_EQ(utf8_prefix_boundary(s, 99), s.size());
  // With only continuation bytes there is no start to find, and the search stops at 0.
  EXPECT_EQ(utf8_prefix_boundary("\x80\x80", 1), 0u);
}

TEST(ByteLevel, AlphabetAndRoundTrip) {
  // Bytes without a printable form of their own are numbered upward from 0x100. The first 33, 0x00
  // to 0x20, put the space at 0x120; 0xAD comes after those and the 34 bytes 0x7F to 0xA0, hence
  // 0x100 + 67 = 0x143.
  EXPECT_EQ(tok::BYTE2CHAR[0x20], 0x120u);
  EXPECT_EQ(tok::BYTE2CHAR['\n'], 0x10Au);
  EXPECT_EQ(tok::BYTE2CHAR['a'], uint32_t('a'));
  EXPECT_EQ(tok::BYTE2CHAR[0xAD], 0x143u);
  EXPECT_EQ(tok::byte_level_encode(" "), "\xC4\xA0");
  EXPECT_EQ(tok::byte_level_encode(""), "");
  std::string all;
  // Appending one char at a time keeps the zero byte, which would end a string literal.
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(tok::byte_level_decode(tok::byte_level_encode(all)), all);
  EXPECT_EQ(tok::byte_level_decode("\xC4\xA0"), " ");
  // The expected value needs the length constructor, since a literal "\0" would convert to an
  // empty string.
  EXPECT_EQ(tok::byte_level_decode("\xC4"), std::string(1, '\0'));
}

TEST(UnicodeTables, MatchTheirPublishedShape) {
  struct Case {
    const tok::Range* t;
    size_t n, want_n;
    uint32_t first, last_first, last_last;
    uint64_t points;
  } cases[] = {
      {tok::L_RANGES, tok::L_RANGES_COUNT, 677, 0x41, 0x31350, 0x323AF, 141028},
      {tok::M_RANGES, tok::M_RANGES_COUNT, 321, 0x300, 0xE0100, 0xE01EF, 2501},
      {tok::N_RANGES, tok::N_RANGES_COUNT, 144, 0x30, 0x1FBF0, 0x1FBF9, 1911},
      {tok::ZS, tok::ZS_COUNT, 6, 0xA0, 0x3000, 0x3000, 16},
  };
  for (const Case& c : cases) {
    // Has to stop the test on failure, because c.n is used as an index just below.
    ASSERT_EQ(c.n, c.want_n);
    EXPECT_EQ(c.t[0].first, c.first);
    EXPECT_EQ(c.t[c.n - 1].first, c.last_first);
    EXPECT_EQ(c.t[c.n - 1].last, c.last_last);
    uint64_t points = 0;
    for (size_t i = 0; i < c.n; ++i) {
      // Both ends of a range are inclusive, hence the + 1.
      points += c.t[i].last - c.t[i].first + 1;
      if (i) {
        // Ranges must be in ascending order with at least one code point between neighbours; two
        // that touch should have been a single range.
        EXPECT_GT(c.t[i].first, c.t[i - 1].last + 1) << "ranges touch or overlap";
      }
    }
    EXPECT_EQ(points, c.points);
  }
  // A count of 0 is an empty table, so even a letter is not found in it.
  EXPECT_FALSE(tok::unicode_in(tok::L_RANGES, 0, 'a'));
  EXPECT_FALSE(tok::is_letter(0x110000));
}

TEST(UnicodeTables, FlatClassTableAgreesWithSearch) {
  // Walks all 1,114,112 code points, so the table and the searches can't drift apart unnoticed.
  for (uint32_t cp = 0; cp < 0x110000; ++cp) {
    uint8_t c = tok::char_class(cp);
    bool ok = ((c & tok::kClassLetter) != 0) == tok::is_letter(cp) &&
              ((c & tok::kClassNumber) != 0) == tok::is_number(cp) &&
              ((c & tok::kClassMark) != 0) == tok::is_mark(cp) &&
              ((c & tok::kClassSpace) != 0) == tok::is_space(cp);
    // Stops at the first disagreement, which keeps a broken table from printing a message for
    // every code point.
    if (!ok) FAIL() << "class of U+" << std::hex << cp;
  }
  // Values beyond the Unicode range have no class.
  EXPECT_EQ(tok::char_class(0x200000), 0);
}

TEST(UnicodeTables, WhiteSpaceIsTheUnicodeProperty) {
  for (uint32_t cp : {0x09u, 0x0Du, 0x20u, 0x85u, 0xA0u, 0x1680u, 0x2000u, 0x200Au, 0x2028u,
                      0x2029u, 0x202Fu, 0x205Fu, 0x3000u}) {
    EXPECT_TRUE(tok::is_space(cp)) << std::hex << cp;
  }
  // Near misses: 0x08 lies just below the tab and 0x200B just above 0x200A. Counting U+200B as
  // whitespace would change the splits, where it leads a word.
  for (uint32_t cp : {0x08u, 0x1Cu, 0x1Fu, 0x180Eu, 0x200Bu, 0xFEFFu}) {
    EXPECT_FALSE(tok::is_space(cp)) << std::hex << cp;
  }
}

}  // namespace
}  // namespace quon
