/*
 * Checks decode against known texts, with and without padding, and the exact error for bytes
 * outside the alphabet.
 */
#include "vesk/computer/b64.h"

#include <gtest/gtest.h>

namespace vesk::computer::backend::cua::b64 {
namespace {

std::string text(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST(B64, DecodesTheStandardAlphabetAndSkipsWhiteSpace) {
  // "T" alone carries six bits, too few for a byte. Text after "==" is not read, so its "-" and
  // "!" cause no error.
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"", ""},
      {"TWFu", "Man"},
      {"TWE=", "Ma"},
      {"TWE", "Ma"},
      {"TQ==", "M"},
      {"TQ", "M"},
      {"T", ""},
      {"TW\nFu\r\n\tI \fG1h", "Man ma"},
      {"TQ==garbage-!", "M"},
      {"+/+/", "\xfb\xff\xbf"},
  };
  for (const auto& c : cases) {
    auto r = decode(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(text(*r), c.out) << c.in;
  }
}

TEST(B64, RefusesBytesOutsideTheAlphabetWholly) {
  EXPECT_EQ(decode("TW-u").error(), "bad base64 byte 45");
  // Three bytes are already decoded when "_" fails, yet the caller gets only the error.
  EXPECT_EQ(decode("TWFu_").error(), "bad base64 byte 95");
  EXPECT_EQ(decode("TWFu\xc3\xa9").error(), "bad base64 byte 195");
  EXPECT_EQ(val::val('\v').error(), "bad base64 byte 11");
  EXPECT_EQ(*val::val('/'), 63);
}

}  // namespace
}  // namespace vesk::computer::backend::cua::b64
