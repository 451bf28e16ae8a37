// The shared helpers: the state hash against known vectors, file-name cleaning, fields, quoting.
#include "vesk/computer/util.h"

#include <gtest/gtest.h>

namespace vesk::computer::util {
namespace {

TEST(ComputerUtil, StableHashVectors) {
  EXPECT_EQ(stable_hash("abc"), "ef09e0f4895a251d");
  EXPECT_EQ(stable_hash(""), "30406ea523c53def");
  // Longer than one block, and a whole block plus the trailing byte.
  EXPECT_EQ(stable_hash("abcdefg").size(), 16u);
  EXPECT_NE(stable_hash("abcdefgh"), stable_hash("abcdefgi"));
}

TEST(ComputerUtil, SanitizeQuotedAndFields) {
  EXPECT_EQ(sanitize("Google Chrome"), "Google-Chrome");
  EXPECT_EQ(sanitize("Caf\xc3\xa9"), "Caf-");
  EXPECT_EQ(sanitize("a_b.c"), "a-b-c");
  EXPECT_EQ(quoted("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
  EXPECT_EQ(quoted("a\nb", false), "\"a\nb\"");
  const nlohmann::json in = {{"text", "hi"}, {"n", 5}};
  EXPECT_EQ(*str_field(in, "text"), "hi");
  EXPECT_EQ(str_field(in, "n").error(), "missing n");
  EXPECT_EQ(str_field(nlohmann::json::array(), "text").error(), "missing text");
  EXPECT_EQ(compact({{"b", 1}, {"a", "\xc3\xa9\x01"}, {"c", 1.5}}),
            "{\"a\":\"\xc3\xa9\\u0001\",\"b\":1,\"c\":1.5}");
  EXPECT_GT(now_ms(), 1'600'000'000'000ULL);
}

}  // namespace
}  // namespace vesk::computer::util
