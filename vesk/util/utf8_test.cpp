// UTF-8 validation, lossy repair and boundary cuts.
#include "vesk/util/utf8.h"

#include <gtest/gtest.h>

#include <vector>

namespace vesk::util {
namespace {

const std::string kRepl = "\xEF\xBF\xBD";

TEST(Utf8, Validity) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80", true},  // é 日 😀
      {"\xC0\xAF", false},                             // overlong "/"
      {"\xE0\x80\xAF", false},                         // overlong
      {"\xED\xA0\x80", false},                         // surrogate
      {"\xF4\x90\x80\x80", false},                     // past U+10FFFF
      {"\xE6\x97", false},                             // truncated
      {"\x80", false},                                 // lone continuation
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(Utf8, LossyReplacesMaximalSubparts) {
  EXPECT_EQ(to_utf8_lossy("ok \xC3\xA9"), "ok \xC3\xA9");
  EXPECT_EQ(to_utf8_lossy("a\xFF"
                          "b"),
            "a" + kRepl + "b");
  // A truncated three-byte sequence is one bad subpart, not two.
  EXPECT_EQ(to_utf8_lossy("\xE6\x97"
                          "x"),
            kRepl + "x");
  // Each byte of a surrogate encoding is its own bad subpart.
  EXPECT_EQ(to_utf8_lossy("\xED\xA0\x80"), kRepl + kRepl + kRepl);
  EXPECT_EQ(to_utf8_lossy("\xF0\x9F\x98"), kRepl);
}

TEST(Utf8, HeadAtBoundary) {
  const std::string text = "a\xC3\xA9z";  // a é z: bytes 0, 1-2, 3
  EXPECT_EQ(head_at_boundary(text, 10), text);
  EXPECT_EQ(head_at_boundary(text, 4), text);
  EXPECT_EQ(head_at_boundary(text, 3), "a\xC3\xA9");
  EXPECT_EQ(head_at_boundary(text, 2), "a");  // cut inside é: one byte less
  EXPECT_EQ(head_at_boundary(text, 0), "");
  EXPECT_EQ(head_at_boundary("\xF0\x9F\x98\x80", 3), "");
  EXPECT_EQ(head_at_boundary("\x80\x80", 1), "");
}

TEST(Utf8, CodePointsAndWhiteSpaceTrim) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  std::vector<char32_t> got;
  for (std::size_t i = 0; i < text.size();) got.push_back(next_code_point(text, i));
  EXPECT_EQ(got, (std::vector<char32_t>{U'a', U'\u00E9', U'\u20AC', U'\U0001F600'}));
  for (char32_t c : {0x09, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F,
                     0x205F, 0x3000})
    EXPECT_TRUE(is_white_space(c)) << static_cast<unsigned>(c);
  for (char32_t c : {0x08, 0x0E, 0x200B, 0xFEFF, 0x180E, 0x78})
    EXPECT_FALSE(is_white_space(c)) << static_cast<unsigned>(c);
  EXPECT_EQ(trim_white_space("\xE3\x80\x80 \t a b\xC2\xA0\n"), "a b");
  EXPECT_EQ(trim_white_space(" \xE2\x80\x8B "), "\xE2\x80\x8B");
  EXPECT_EQ(trim_white_space(" \t "), "");
  EXPECT_EQ(trim_white_space(""), "");
}

}  // namespace
}  // namespace vesk::util
