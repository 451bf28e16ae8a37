// Documents from our TOML writer read by an independent reader: Python's tomllib.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>

#include "testkit/temp_home.h"
#include "vesk/util/record/record.h"

namespace vesk::record {
namespace {

using ojson = nlohmann::ordered_json;

// A record holding many shapes of value goes through write_toml into a temporary file, a Python
// script parses that file with tomllib and prints it as JSON, and the test compares the JSON with
// an expectation built by hand. Floats travel as the hex digits of their 64-bit patterns, so
// signed zero, the infinities and NaN are compared exactly. The record types nest in one another,
// which puts tables, arrays of tables and optionals at several depths. The same text then goes
// through read_toml, and selected fields are compared with the original.
struct Deep {
  std::optional<float> x;
  std::map<std::string, std::string> labels;
  bool operator==(const Deep&) const = default;
  static void describe(Fields<Deep>& f) {
    f.name("Deep");
    f.field("x", &Deep::x);
    f.field("labels", &Deep::labels);
  }
};

// Peer uses this as a single table, as a map value and as a list element, so one shape is checked
// in three positions. Equality is needed for comparing the whole map and list after reading back.
struct Item {
  std::string text;
  std::vector<std::string> list;
  std::optional<Deep> deep;
  bool operator==(const Item&) const = default;
  static void describe(Fields<Item>& f) {
    f.name("Item");
    f.field("text", &Item::text);
    f.field("list", &Item::list);
    f.field("deep", &Item::deep);
  }
};

// Has no equality operator: a defaulted one would be false for a record with a NaN, even after a
// perfect round trip, so the test compares fields one at a time.
struct Peer {
  std::string escapes;
  std::string unicode;
  std::vector<std::string> empty_list;
  std::vector<std::string> one;
  std::vector<std::string> many;
  std::uint16_t small = 0;
  std::uint32_t mid = 0;
  std::uint64_t big = 0;
  float whole = 0, frac = 0, tiny = 0, huge = 0, neg_zero = 0, inf = 0, neg_inf = 0, nan = 0;
  std::filesystem::path path;
  // Stays unset and has no entry in the expected JSON, so the comparison fails if the writer emits
  // a key for an empty optional.
  std::optional<std::string> absent;
  Item nested;
  std::map<std::string, std::string> keys;
  std::map<std::string, Item> items;
  std::map<std::string, Item> no_items;
  std::vector<Item> list;
  static void describe(Fields<Peer>& f) {
    f.name("Peer");
    f.field("escapes", &Peer::escapes);
    f.field("unicode", &Peer::unicode);
    f.field("empty_list", &Peer::empty_list);
    f.field("one", &Peer::one);
    f.field("many", &Peer::many);
    f.field("small", &Peer::small);
    f.field("mid", &Peer::mid);
    f.field("big", &Peer::big);
    f.field("whole", &Peer::whole);
    f.field("frac", &Peer::frac);
    f.field("tiny", &Peer::tiny);
    f.field("huge", &Peer::huge);
    f.field("neg_zero", &Peer::neg_zero);
    f.field("inf", &Peer::inf);
    f.field("neg_inf", &Peer::neg_inf);
    f.field("nan", &Peer::nan);
    f.field("path", &Peer::path);
    f.field("absent", &Peer::absent);
    f.field("nested", &Peer::nested);
    f.field("keys", &Peer::keys);
    f.field("items", &Peer::items);
    f.field("no_items", &Peer::no_items);
    f.field("list", &Peer::list);
  }
};

// tomllib's view of the document as JSON; floats become their exact bits, keys keep the
// document's order.
constexpr const char* kReader = R"(
import json, struct, sys, tomllib
def conv(v):
    if isinstance(v, float):
        return {"$f64": struct.pack(">d", v).hex()}
    if isinstance(v, dict):
        return {k: conv(x) for k, x in v.items()}
    if isinstance(v, list):
        return [conv(x) for x in v]
    return v
with open(sys.argv[1], "rb") as f:
    print(json.dumps(conv(tomllib.load(f))))
)";

// Gives an empty string when the pipe cannot be opened. That is not valid JSON, so the caller's
// parse check reports it.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Widening a float to double is exact, so these are the bits that the script packs big-endian:
// 0.25f gives 3fd0000000000000.
ojson f64(float v) {
  return {{"$f64", fmt::format("{:016x}", std::bit_cast<std::uint64_t>(static_cast<double>(v)))}};
}

TEST(RecordWritePeer, TomllibReadsWhatWeWrite) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
  Peer p;
  // The spaces after \x01 and \x7f matter: a hex escape takes in every hex digit that follows, so
  // the "d" of "del" or the "e" of "end" would become part of it.
  p.escapes = "quote \" backslash \\ nl \n tab \t cr \r bs \b ff \f nul-ish \x01 del \x7f end";
  p.unicode = "é 中文 😀 e\xcc\x81 \xe2\x80\xa8 \xef\xbb\xbf";
  p.one = {"only"};
  p.many = {"a", "", "\"quoted\"", "multi\nline"};
  p.small = 65535;
  p.mid = 4294967295u;
  // The largest signed 64-bit value, and the highest the writer accepts for this field type.
  p.big = 9223372036854775807ull;
  p.whole = 3.0f;
  p.frac = 0.8f;
  // Below the smallest normal float, so this is a subnormal, yet an ordinary normal number once
  // widened to double.
  p.tiny = 1e-38f;
  p.huge = 3.4e38f;
  p.neg_zero = -0.0f;
  p.inf = std::numeric_limits<float>::infinity();
  p.neg_inf = -std::numeric_limits<float>::infinity();
  // The text "nan" carries no payload bits, so the expectation names the plain quiet NaN pattern
  // instead of deriving it from this value.
  p.nan = std::numeric_limits<float>::quiet_NaN();
  p.path = "/tmp/some dir/ü.txt";
  p.nested = {"inner", {}, Deep{0.25f, {{"k", "v"}}}};
  // Only "bare-key_1" may stand unquoted in TOML. An unquoted "dot.ted" would be read as a key
  // "ted" inside a table "dot".
  p.keys = {{"bare-key_1", "1"}, {"with space", "2"}, {"a/b", "3"},    {"dot.ted", "4"},
            {"", "5"},           {"ключ", "6"},       {"quo\"te", "7"}};
  // "org/model" has no deep at all, while "plain" has one with nothing in it, which must still
  // come out as a table with empty labels.
  p.items = {{"org/model", {"x", {"1", "2"}, std::nullopt}},
             {"plain", {"y", {}, Deep{std::nullopt, {}}}}};

  p.list = {{"e1", {}, Deep{1.5f, {{"a b", "c"}}}}, {"e2", {"q"}, std::nullopt}};
  auto text = write_toml(p);
  ASSERT_TRUE(text.has_value()) << text.error();
  testkit::TempDir dir;
  auto file = dir.path() / "doc.toml";
  testkit::write_file(file, *text);
  testkit::write_file(dir.path() / "reader.py", kReader);
  // Standard error is merged in so that a Python traceback ends up in the failure message.
  std::string out = run(fmt::format("/usr/bin/python3 '{}' '{}' 2>&1",
                                    (dir.path() / "reader.py").string(), file.string()));
  // The false argument turns off exceptions: bad output gives a discarded value, which the next
  // assertion reports together with the TOML text.
  ojson got = ojson::parse(out, nullptr, false);
  ASSERT_FALSE(got.is_discarded()) << out << "\n" << *text;

  // ordered_json compares members in sequence, so the order written here is checked too.
  ojson want = {
      {"escapes", p.escapes},
      {"unicode", p.unicode},
      {"empty_list", ojson::array()},
      {"one", {"only"}},
      {"many", p.many},
      {"small", 65535},
      {"mid", 4294967295u},
      {"big", 9223372036854775807ull},
      {"whole", f64(p.whole)},
      {"frac", f64(p.frac)},
      {"tiny", f64(p.tiny)},
      {"huge", f64(p.huge)},
      {"neg_zero", f64(p.neg_zero)},
      {"inf", f64(p.inf)},
      {"neg_inf", f64(p.neg_inf)},
      {"nan", {{"$f64", "7ff8000000000000"}}},
      {"path", p.path.string()},
      {"nested",
       {{"text", "inner"},
        {"list", ojson::array()},
        {"deep", {{"x", f64(0.25f)}, {"labels", {{"k", "v"}}}}}}},
      {"keys", ojson::object()},
      {"items",
       {{"org/model", {{"text", "x"}, {"list", {"1", "2"}}}},
        {"plain",
         {{"text", "y"}, {"list", ojson::array()}, {"deep", {{"labels", ojson::object()}}}}}}},
      {"no_items", ojson::object()},
      {"list",
       {{{"text", "e1"},
         {"list", ojson::array()},
         {"deep", {{"x", f64(1.5f)}, {"labels", {{"a b", "c"}}}}}},
        {{"text", "e2"}, {"list", {"q"}}}}},
  };
  // Fills the empty object placed above, which keeps its position after "nested". The map iterates
  // in sorted order, and the document must have the same.
  for (const auto& [k, v] : p.keys) want["keys"][k] = v;
  EXPECT_EQ(got, want) << "tomllib:\n" << got.dump(2) << "\nwritten:\n" << *text;

  // Our own reader agrees with what it wrote.
  auto back = read_toml<Peer>(*text);
  ASSERT_TRUE(back.has_value()) << back.error().text;
  EXPECT_EQ(back->escapes, p.escapes);
  EXPECT_EQ(back->unicode, p.unicode);
  EXPECT_EQ(back->items, p.items);
  EXPECT_EQ(back->keys, p.keys);
  EXPECT_EQ(back->list, p.list);
  // Comparing bits demands the very same float back, not merely a close one.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(back->frac), std::bit_cast<std::uint32_t>(p.frac));
  EXPECT_EQ(std::bit_cast<std::uint32_t>(back->tiny), std::bit_cast<std::uint32_t>(p.tiny));
}

}  // namespace
}  // namespace vesk::record
