// The JSON reader's values, error texts and offsets, including its lenient corners.
#include "win-tarvo-server/foundation/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "testkit/temp_home.h"

namespace quon::json {
namespace {

// Fixes what callers of the reader can observe: parsed values, exception types, exact messages
// with offsets, and the input it tolerates. error_of() folds an exception's type and text into one
// string, so a table row can check both at once. Rows expecting "invalid:" are inputs that fell
// through to number conversion, which carries no offset, while "runtime:" rows come from the
// grammar's own checks. Lookup tests compare addresses, because a parsed null and the shared null
// look alike by value.
std::string error_of(std::string_view text) {
  try {
    parse(text);
  } catch (const std::runtime_error& e) {
    return std::string("runtime:") + e.what();
  } catch (const std::invalid_argument& e) {
    return std::string("invalid:") + e.what();
  } catch (const std::out_of_range& e) {
    return std::string("range:") + e.what();
  }
  return "no error";
}

struct ErrorCase {
  std::string text;
  std::string expected;
};

TEST(JsonReader, ErrorsCarryTextAndOffset) {
  // Offsets count from 0 and depend on whether the character was consumed before the check. In "[1
  // 2]" the 2 is at offset 3 but is already consumed, so the error says 4; in "{1:2}" the key test
  // only peeks, so it says 1.
  const ErrorCase cases[] = {
      {"", "invalid:stod"},
      {"  \t\r\n ", "invalid:stod"},
      {"nul", "runtime:json: bad literal at offset 3"},
      {"fals", "runtime:json: bad literal at offset 4"},
      {"tru e", "runtime:json: bad literal at offset 3"},
      {"[1 2]", "runtime:json: expected , or ] at offset 4"},
      {"[1", "runtime:json: expected , or ] at offset 3"},
      {"[1,2,]", "invalid:stod"},
      {"{1:2}", "runtime:json: expected key string at offset 1"},
      {"{\"a\" 1}", "runtime:json: expected : at offset 6"},
      {"{\"a\"", "runtime:json: expected : at offset 5"},
      {"{\"a\":1 \"b\":2}", "runtime:json: expected , or } at offset 8"},
      {"{\"a\":1", "runtime:json: expected , or } at offset 7"},
      {"{\"a\":1,}", "runtime:json: expected key string at offset 7"},
      {"\"a\\x\"", "runtime:json: bad escape at offset 4"},
      {"\"\\", "runtime:json: bad escape at offset 3"},
      {"\"\\u12g4\"", "runtime:json: bad \\u hex at offset 6"},
      {"\"\\u12", "runtime:json: bad \\u hex at offset 6"},
      {"\"abc", "runtime:json: unterminated string at offset 4"},
      {"\"", "runtime:json: unterminated string at offset 1"},
      {"1e400", "range:stod"},
      {"-1e400", "range:stod"},
      {"-", "invalid:stod"},
      {"+", "invalid:stod"},
      {".", "invalid:stod"},
      {"e5", "invalid:stod"},
      {"+-5", "invalid:stod"},
      {"}", "invalid:stod"},
      {"x", "invalid:stod"},
      {"[,1]", "invalid:stod"},
      // A high surrogate followed by an escape outside the low-surrogate range is not a pair.
      {"\"\\ud800\\u0041\"", "runtime:json: bad \\u surrogate pair at offset 13"},
      {"\"\\ud83d\\ud83d\"", "runtime:json: bad \\u surrogate pair at offset 13"},
      {"\"\\ud83d\\u", "runtime:json: bad \\u hex at offset 10"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.expected) << "text: " << c.text;
}

TEST(JsonReader, LiteralsAndTrailingText) {
  EXPECT_TRUE(parse("  true  ").is_bool());
  EXPECT_TRUE(parse("  true  ").b);
  // Nothing after the first value is examined, not even letters that touch the literal, as the
  // next line shows.
  EXPECT_TRUE(parse("true false").b);
  EXPECT_TRUE(parse("trueish").b);
  Value f = parse("false");
  EXPECT_EQ(f.type, Type::Bool);
  EXPECT_FALSE(f.b);
  EXPECT_EQ(parse("null").type, Type::Null);
  EXPECT_EQ(parse("1 2").num, 1);
  EXPECT_TRUE(parse("{} trailing").is_object());
}

TEST(JsonReader, LenientNumbers) {
  // The longest decimal prefix decides the value: "1.5.3" stops at the second point, and "2e"
  // drops an exponent that has no digits.
  const std::pair<std::string, double> cases[] = {
      {"1.5.3", 1.5}, {"1-2", 1},           {"2e", 2},    {"+5", 5},    {".5", 0.5},
      {"007", 7},     {"-12.25e1", -122.5}, {"1E2", 100}, {"0.1", 0.1}, {"  42", 42},
  };
  for (const auto& [text, want] : cases) {
    Value v = parse(text);
    EXPECT_EQ(v.type, Type::Number) << text;
    EXPECT_EQ(v.num, want) << text;
  }
  Value z = parse("-0");
  EXPECT_EQ(z.num, 0);
  // -0.0 compares equal to 0, so only the sign bit shows that the minus survived.
  EXPECT_TRUE(std::signbit(z.num));
}

TEST(JsonReader, Containers) {
  EXPECT_TRUE(parse("[]").arr.empty());
  EXPECT_TRUE(parse("[ ]").is_array());
  EXPECT_TRUE(parse("{}").obj.empty());
  EXPECT_TRUE(parse("{ }").is_object());

  Value dup = parse(R"({"a":1,"a":2})");
  ASSERT_EQ(dup.obj.size(), 1u);
  EXPECT_EQ(dup["a"].num, 1);
  // A later duplicate is still read in full and must be well formed.
  EXPECT_EQ(error_of(R"({"a":1,"a":[1 2]})"), "runtime:json: expected , or ] at offset 15");

  Value order = parse(R"({"b":1,"a":2,"ab":3,"\u00e9":4})");
  std::string keys;
  // Keys compare by unsigned bytes: "ab" falls between "a" and "b", and the two-byte key starting
  // with C3 sorts after all the ASCII ones.
  for (const auto& [k, v] : order.obj) keys += k + "|";
  EXPECT_EQ(keys, "a|ab|b|\xC3\xA9|");

  Value nested = parse(" { \"x\" : [ 1 , { \"y\" : null } , \"s\" ] } ");
  EXPECT_EQ(nested["x"][0].num, 1);
  // A lookup of "y" would give null whether or not the member exists, so count() is needed to
  // prove that it was stored.
  EXPECT_TRUE(nested["x"][1].obj.count("y"));
  EXPECT_EQ(nested["x"][2].str, "s");
}

TEST(JsonReader, Strings) {
  EXPECT_EQ(parse(R"("\ud83d\ude00")").str, "\xF0\x9F\x98\x80");
  // Surrogates without a partner are not errors in parse(); each is encoded on its own in three
  // bytes, and any text after it is kept.
  EXPECT_EQ(parse(R"("\ud800")").str, "\xED\xA0\x80");
  EXPECT_EQ(parse(R"("\udc00x")").str, "\xED\xB0\x80x");
  EXPECT_EQ(parse(R"("\ud800x")").str, "\xED\xA0\x80x");
  // The highest possible pair gives 0x10000 + 0xFFC00 + 0x3FF = 0x10FFFF, the last Unicode code
  // point.
  EXPECT_EQ(parse(R"("\uDBFF\uDFFF")").str, "\xF4\x8F\xBF\xBF");
  EXPECT_EQ(parse(R"("\u0041\u00e9\u20AC")").str, "A\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(parse(R"("\"\\\/\b\f\n\r\t")").str, "\"\\/\b\f\n\r\t");
  EXPECT_EQ(parse("\"a\tb\nc\"").str, "a\tb\nc");
  // parse() does not check the encoding, so these bytes come back untouched; parse_document()
  // would refuse them.
  EXPECT_EQ(parse("\"\xff\x80\"").str, "\xff\x80");
  // The length is given explicitly because a string built from the bare literal would end at the
  // embedded zero byte.
  EXPECT_EQ(parse(std::string("\"a\0b\"", 5)).str, std::string("a\0b", 3));
}

TEST(JsonReader, PutUtf8EncodesEveryValue) {
  std::string out;
  // The value lies above 0x10FFFF to show that the encoder applies its four-byte form without a
  // range check.
  Parser::put_utf8(out, 0x111FFF);
  EXPECT_EQ(out, "\xF4\x91\xBF\xBF");
}

TEST(JsonReader, LookupsMissToSharedNull) {
  Value num = parse("3");
  EXPECT_EQ(&num["a"], &kNull);
  Value arr = parse("[1,2]");
  EXPECT_EQ(&arr["a"], &kNull);
  EXPECT_EQ(&arr[2], &kNull);
  // The low 32 bits of 2^40 are zero, so an index narrowed to 32 bits would wrongly find element
  // 0.
  EXPECT_EQ(&arr[uint64_t{1} << 40], &kNull);
  EXPECT_EQ(arr[1].num, 2);
  Value obj = parse(R"({"a":1})");
  EXPECT_EQ(&obj["b"], &kNull);
  // A literal 0 is an exact match for the int overload, which keeps it from being taken as a null
  // key pointer.
  EXPECT_EQ(&obj[0], &kNull);
  EXPECT_EQ(&obj["a"]["deeper"][3], &kNull);
}

TEST(JsonReader, CopiesAreDeep) {
  Value a = parse(R"({"x":[1,{"y":"z"}]})");
  Value b = a;
  // Changes go through obj and arr directly, since the lookup operators return const references.
  // The edit sits three levels down, where a shallow copy would show up in a.
  b.obj["x"].arr[1].obj["y"].str = "changed";
  EXPECT_EQ(a["x"][1]["y"].str, "z");
  Value c;
  c = a;
  EXPECT_EQ(c["x"][1]["y"].str, "z");
}

TEST(JsonReader, NestingIsBounded) {
  // Exactly kMaxDepth open arrays are still accepted, which fixes the limit as inclusive.
  std::string ok(kMaxDepth, '[');
  ok += std::string(kMaxDepth, ']');
  EXPECT_TRUE(parse(ok).is_array());

  // No closing brackets are needed: the reader gives up at bracket 513, whose offset is 512.
  std::string deep(kMaxDepth + 1, '[');
  EXPECT_EQ(error_of(deep),
            "runtime:json: nesting too deep at offset " + std::to_string(kMaxDepth));
  std::string objs;
  // The <= makes 513 objects. Each opening piece is 5 characters long, so the brace that goes too
  // deep sits at 5 * 512 = 2560.
  for (int i = 0; i <= kMaxDepth; ++i) objs += "{\"k\":";
  EXPECT_EQ(error_of(objs),
            "runtime:json: nesting too deep at offset " + std::to_string(5 * kMaxDepth));
  // A huge body of brackets fails the same way instead of exhausting the stack.
  EXPECT_EQ(error_of(std::string(1 << 20, '[')),
            "runtime:json: nesting too deep at offset " + std::to_string(kMaxDepth));
  // Depth counts open containers only, not siblings.
  std::string wide = "[";
  // 2000 empty arrays plus the last one make 2001 siblings at depth 2. If the early return for an
  // empty array did not lower the depth, this would hit the limit.
  for (int i = 0; i < 2000; ++i) wide += "[],";
  wide += "[]]";
  EXPECT_EQ(parse(wide).arr.size(), 2001u);
}

TEST(JsonReader, ParseFile) {
  testkit::TempDir dir;
  auto missing = (dir.path() / "nope.json").string();
  try {
    parse_file(missing);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "json: cannot open " + missing);
  }
  testkit::write_file(dir.path() / "empty.json", "");
  // The file opens without trouble, so the error comes from converting empty text to a number and
  // not from the open check.
  EXPECT_THROW(parse_file((dir.path() / "empty.json").string()), std::invalid_argument);
  // The real line breaks between tokens are skipped as white space, while the doubled backslashes
  // put JSON escapes in the string, which decode to CR and LF.
  testkit::write_file(dir.path() / "crlf.json", "{\r\n\"a\": \"x\\r\\n\"\r\n}");
  Value v = parse_file((dir.path() / "crlf.json").string());
  EXPECT_EQ(v["a"].str, "x\r\n");
  testkit::write_file(dir.path() / "bad.json", "{\"a\" 1}");
  try {
    parse_file((dir.path() / "bad.json").string());
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "json: expected : at offset 6");
  }
}

}  // namespace
}  // namespace quon::json
