// Tests of JSON escaping (with UTF-8 repair) and the compact value writer.
#include "win-tarvo-server/api/json_writer.h"

#include <gtest/gtest.h>

namespace quon {
namespace {

struct EscapeCase {
  std::string in, out;
};

TEST(JsonEscape, Table) {
  const EscapeCase cases[] = {
      {"", ""},
      {"plain ASCII letters", "plain ASCII letters"},
      {"q\"b\\n\nr\rt\t", "q\\\"b\\\\n\\nr\\rt\\t"},
      {"\x1b", "\\u001b"},
      {"\x0c", "\\u000c"},
      {std::string(1, '\0'), "\\u0000"},
      {"a/b\x7f", "a/b\x7f"},    // slash and DEL unchanged
      {"\xc3\xa9", "\xc3\xa9"},  // e acute
      {"\xe2\x82\xac\xf0\x9f\x98\x80", "\xe2\x82\xac\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_escape(c.in), c.out) << c.in;
}

// Invalid UTF-8 never reaches a reply: each maximal ill-formed part becomes one U+FFFD.
TEST(JsonEscape, InvalidUtf8BecomesReplacementCharacter) {
  const std::string R = "\xEF\xBF\xBD";
  const EscapeCase cases[] = {
      {"a\xc3", "a" + R},  // character cut at the end of a chunk
      {"\xe2\x82", R},     // truncated three-byte form: one replacement
      {"\xe2\x82x", R + "x"},
      {"\x80\xbf", R + R},                  // lone continuation bytes
      {"\xc0\xaf", R + R},                  // overlong form
      {"\xed\xa0\x80", R + R + R},          // surrogate
      {"\xf4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\xff", R},
      {"ok\xf0\x9f\x98 then", "ok" + R + " then"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_escape(c.in), c.out);
}

json::Value num(double d) {
  json::Value v;
  v.type = json::Type::Number;
  v.num = d;
  return v;
}

TEST(JsonDump, Numbers) {
  const std::pair<double, std::string> cases[] = {
      {3, "3"},
      {0.1, "0.1"},
      {2.5, "2.5"},
      {1.0 / 3, "0.333333333333333"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1e14, "100000000000000"},
      {1e15, "1e+15"},
      {1234567890123456.0, "1.23456789012346e+15"},
      {-0.0, "-0"},
      {1.0 / 0.0, "null"},
  };
  for (const auto& [d, s] : cases) EXPECT_EQ(json_dump(num(d)), s);
}

TEST(JsonDump, ValuesAreCompactWithSortedKeys) {
  EXPECT_EQ(json_dump(json::parse(R"({"b": 1, "a": [true, null, "x\"y"], "c": {}})")),
            R"({"a":[true,null,"x\"y"],"b":1,"c":{}})");
  EXPECT_EQ(json_dump(json::parse("10")), "10");
  EXPECT_EQ(json_dump(json::parse("1.50")), "1.5");
  EXPECT_EQ(json_dump(json::parse("[]")), "[]");
}

TEST(JsonDump, RoundTrips) {
  const std::string text =
      R"({"arr":[1,-2.5,1e-07,"s\n\u0001"],"nested":{"k":false,"z":null},"u":"é"})";
  const json::Value v = json::parse(text);
  EXPECT_EQ(json_dump(json::parse(json_dump(v))), json_dump(v));
  EXPECT_EQ(json_dump(v), text);
}

}  // namespace
}  // namespace quon
