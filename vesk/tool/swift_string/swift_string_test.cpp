#include "vesk/tool/swift_string/swift_string.h"

#include <gtest/gtest.h>

#include "vesk/tool/registry.h"
#include "vesk/tool/swift_string_decode/swift_string_decode.h"

namespace vesk::tool::swift_string {
namespace {

using nlohmann::json;

ToolOutput call(json input) { return SwiftStringTool().call(std::move(input), "/", {}); }

constexpr const char* kNotSmall =
    "not a Swift small-string pair (2nd word high byte is not a 0xEx ASCII discriminator)";
constexpr const char* kBadNumbers = "word0 and word1 must be hex/decimal u64 values";

TEST(SwiftString, DecodesPairs) {
  struct Case {
    json word0, word1;
    ToolOutput want;
  };
  const Case cases[] = {
      {"0x3230326C65776F74", "0xE800000000000000",
       ToolOutput::ok(R"(Swift small string (8 chars): "towel202")")},
      // a..h in word0, i..o in the low seven bytes of word1, count 15
      {"0x6867666564636261", "0xEF6F6E6D6C6B6A69",
       ToolOutput::ok(R"(Swift small string (15 chars): "abcdefghijklmno")")},
      {"0x0", "0xE000000000000000", ToolOutput::ok(R"(Swift small string (0 chars): "")")},
      {"0x3230326C65776F74", "0xA500000000000000", ToolOutput::ok(kNotSmall)},
      {"0x3230326C65776F74", "0x0000000000000000", ToolOutput::ok(kNotSmall)},
      {"0x7F", "0xE100000000000000", ToolOutput::ok(kNotSmall)},
      {"0x410A", "0xE200000000000000", ToolOutput::ok(kNotSmall)},
      // bytes beyond the count are ignored
      {"0xFF00FF00FF0A4241", "0xE2FFFFFFFFFFFFFF", ToolOutput::ok(R"(Swift small string (2 chars): "AB")")},
      {"0x5C22", "0xE200000000000000", ToolOutput::ok(R"(Swift small string (2 chars): "\"\\")")},
      // a JSON number is the same as its hexadecimal text
      {"0x3230326C65776F74", json(0xE800000000000000ull),
       ToolOutput::ok(R"(Swift small string (8 chars): "towel202")")},
      {json(3616445941918691188ull), " 0xe800000000000000,,", 
       ToolOutput::ok(R"(Swift small string (8 chars): "towel202")")},
      {"0x1F ,", "0xE000000000000000", ToolOutput::err(kBadNumbers)},
      {-1, "0xE000000000000000", ToolOutput::err(kBadNumbers)},
      {1.5, "0xE000000000000000", ToolOutput::err(kBadNumbers)},
      {true, "0xE000000000000000", ToolOutput::err(kBadNumbers)},
      {"0x", "0xE000000000000000", ToolOutput::err(kBadNumbers)},
      {"ff", "0xE000000000000000", ToolOutput::err(kBadNumbers)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word0.dump() + " " + c.word1.dump());
    EXPECT_EQ(call({{"word0", c.word0}, {"word1", c.word1}}), c.want);
  }
  EXPECT_EQ(call({{"word0", "0x1"}}), ToolOutput::err(kBadNumbers));
  EXPECT_EQ(call(json::array()), ToolOutput::err(kBadNumbers));
}

TEST(SwiftString, ParsesNumbers) {
  using swift_string_decode::parse_u64::parse_u64;
  struct Case { json v; std::optional<std::uint64_t> want; };
  const Case cases[] = {
      {"123", 123},           {"0x1F,", 0x1F},       {" 0X+1f ", 0x1F}, {"+0x1f", std::nullopt},
      {"+7", 7},              {"18446744073709551615", ~std::uint64_t{0}},
      {"18446744073709551616", std::nullopt},        {"0x10000000000000000", std::nullopt},
      {"+", std::nullopt},    {"-1", std::nullopt},  {"0x+", std::nullopt},
      {"1 2", std::nullopt},  {"", std::nullopt},    {json(5), 5},
      {json(-5), std::nullopt}, {json(5.0), std::nullopt}, {json(nullptr), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v.dump());
    EXPECT_EQ(parse_u64(c.v), c.want);
  }
}

TEST(SwiftString, Interface) {
  SwiftStringTool t;
  EXPECT_EQ(t.name(), "swift_string");
  EXPECT_TRUE(t.implemented());
  EXPECT_TRUE(t.is_concurrency_safe());
  EXPECT_FALSE(t.should_defer());
  EXPECT_FALSE(t.requires_user_interaction());
  EXPECT_TRUE(t.aliases().empty());
  EXPECT_EQ(t.search_hint(),
            "decode a Swift small string from two movabsq register immediates (word0, word1)");
  const json schema = t.input_schema();
  EXPECT_EQ(schema["required"], json::array({"word0", "word1"}));
  EXPECT_EQ(schema["properties"]["word1"]["description"],
            "Second register immediate (hex) — high byte holds the small-string count/tag.");
  EXPECT_NE(Registry().find_exact("swift_string"), nullptr);
}

}  // namespace
}  // namespace vesk::tool::swift_string
