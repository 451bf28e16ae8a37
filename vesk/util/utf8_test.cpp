// UTF-8 validation, lossy repair and boundary cuts.
#include "vesk/util/utf8.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vesk::util
