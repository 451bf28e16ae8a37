/*
 * Runs percent_decode over a table of escapes and near-escapes, and prints the input of a failing
 * row.
 */
#include "vesk/util/percent.h"

#include <gtest/gtest.h>

namespace vesk::util {
namespace {

TEST(PercentDecode, EscapesAndWhatStaysAsItIs) {
  struct Case {
    std::string_view in;
    std::string out;
  };
  // The "%00x" row gives its length because a plain literal would end at the zero byte.
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a%2Fb", "a/b"},
      {"a%2fb", "a/b"},
      {"%41", "A"},
      {"%e2%82%AC", "\xe2\x82\xac"},
      {"%00x", std::string("\0x", 2)},
      {"a+b", "a+b"},
      {"100%", "100%"},
      {"%4", "%4"},
      {"%zz%41", "%zzA"},
      {"%%41", "%A"},
      {"%2", "%2"},
  };
  for (const Case& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vesk::util
