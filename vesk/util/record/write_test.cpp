// The TOML writer's layout, value texts and refusals, and reading its output back.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vesk/util/record/record.h"
#include "vesk/util/record/sample_record_test.h"

namespace vesk::record {
namespace {

using testing::Doc;
using testing::Mode;
using testing::Paths;
using testing::Section;
using testing::Toggle;

// The tests pin the exact text write_toml gives for the shared sample records, check that
// read_toml restores an equal record, and cover number texts, string escapes and refused values.
// This function builds the document that the layout test compares with a literal and that the
// round-trip test alters before writing. The expected texts also contain values not set here, such
// as scale and limits, so a change to the sample types' defaults must be carried into them.
Doc sample() {
  Doc d;
  d.pair = {"anthropic", "opus"};
  Section s;
  s.host = "127.0.0.1";
  s.port = 8080;
  s.ratio = 0.5f;
  s.enabled = false;
  s.rules = std::vector<std::string>{"one"};
  // A present but empty optional still produces its [section.paths] header; an absent one produces
  // nothing.
  s.paths = Paths{};
  // The map sorts its keys, so "files" is written before "sqlite" although it is listed second.
  s.backends = std::map<std::string, Toggle>{{"sqlite", Toggle{true}}, {"files", Toggle{}}};
  s.mode = Mode::bypass;
  d.section = s;
  d.notes = {"a", "b", "c"};
  d.by_model = {{"org/model", {{"fast", "on"}}}, {"plain", {}}};
  return d;
}

// In TOML a key belongs to the last header above it, so a table's plain values must precede its
// subtables: the section's mode comes before [section.paths], and the top-level scale before
// [pair]. The list of three takes a line per element while the list of one stays inline.
// [section.backends] gets no header of its own because its entries imply it.
TEST(RecordWrite, LayoutKeepsDeclaredOrderAndTableRules) {
  auto text = write_toml(sample());
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(*text,
            "notes = [\n"
            "    \"a\",\n"
            "    \"b\",\n"
            "    \"c\",\n"
            "]\n"
            "scale = 0.800000011920929\n"
            "mode = \"ask\"\n"
            "\n"
            "[pair]\n"
            "name = \"anthropic\"\n"
            "model = \"opus\"\n"
            "\n"
            "[section]\n"
            "host = \"127.0.0.1\"\n"
            "port = 8080\n"
            "ratio = 0.5\n"
            "enabled = false\n"
            "rules = [\"one\"]\n"
            "mode = \"bypass\"\n"
            "\n"
            "[section.paths]\n"
            "\n"
            "[section.backends.files]\n"
            "\n"
            "[section.backends.sqlite]\n"
            "enabled = true\n"
            "\n"
            "[limits]\n"
            "budget = 0\n"
            "parallel = 8\n"
            "buffer = 4096\n"
            "\n"
            "[flags]\n"
            "\n"
            "[by_model.\"org/model\"]\n"
            "fast = \"on\"\n"
            "\n"
            "[by_model.plain]\n");
}

// An empty map needs its bare header, such as [by_model], since it has no entries whose headers
// would imply it. Empty strings are written out, not skipped.
TEST(RecordWrite, EmptyMapsKeepTheirHeaderAndListsStayOnOneLine) {
  Doc d;
  d.pair = {"", ""};
  auto text = write_toml(d);
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(*text,
            "notes = []\n"
            "scale = 0.800000011920929\n"
            "mode = \"ask\"\n"
            "\n"
            "[pair]\n"
            "name = \"\"\n"
            "model = \"\"\n"
            "\n"
            "[limits]\n"
            "budget = 0\n"
            "parallel = 8\n"
            "buffer = 4096\n"
            "\n"
            "[flags]\n"
            "\n"
            "[by_model]\n");
}

TEST(RecordWrite, ReadsBackEqual) {
  Doc d = sample();
  // These keys are legal only when quoted, the empty one included.
  d.flags = {{"with space", "x"}, {"", "empty key"}, {"dot.ted", "y"}, {"ünï", "z"}};
  d.scale = 1e-7f;
  auto text = write_toml(d);
  ASSERT_TRUE(text.has_value()) << text.error();
  auto back = read_toml<Doc>(*text);
  ASSERT_TRUE(back.has_value()) << back.error().text << "\n" << *text;
  EXPECT_EQ(*back, d);
}

// [root.paths] attaches to the latest [[root]], so an element's subtables must be finished before
// the next element starts. For the same reason "after" moves ahead of the array: written behind
// it, the key would fall into the last element.
TEST(RecordWrite, ListsOfRecordsAsArraysOfTables) {
  testing::Roots r;
  r.root = {{"/a", std::nullopt}, {"/b", Paths{"/b/x"}}, {"/c", Paths{}}};
  r.after = {"z"};
  auto text = write_toml(r);
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(*text,
            "after = [\"z\"]\n"
            "\n"
            "[[root]]\n"
            "path = \"/a\"\n"
            "\n"
            "[[root]]\n"
            "path = \"/b\"\n"
            "\n"
            "[root.paths]\n"
            "root = \"/b/x\"\n"
            "\n"
            "[[root]]\n"
            "path = \"/c\"\n"
            "\n"
            "[root.paths]\n");
  auto back = read_toml<testing::Roots>(*text);
  ASSERT_TRUE(back.has_value()) << back.error().text;
  EXPECT_EQ(*back, r);
  // TOML cannot write an empty array of tables; an empty array reads back the same.
  testing::Roots empty;
  // When empty, root is a plain value and comes before "after", unlike in the filled case above.
  EXPECT_EQ(write_toml(empty).value(), "root = []\nafter = []\n");
  EXPECT_EQ(read_toml<testing::Roots>("root = []\n").value(), empty);
}

// Numbers are written without an exponent, even 1e20 and 1.5e-7, and whole ones get ".0" because
// TOML would otherwise read an integer. A float is shown through its double value, so 0.8f does
// not come out as 0.8.
TEST(RecordWrite, FloatTexts) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {static_cast<double>(0.8f), "0.800000011920929"},
      {1.0, "1.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000.0"},
      {1.5e-7, "0.00000015"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::toml_float(c.value), c.text);
}

TEST(RecordWrite, StringEscapes) {
  std::string out, err;
  // The input has a backslash followed by the letter n, then a real newline. Doubling the
  // backslash keeps the two apart in the output: \\n and \n.
  ASSERT_TRUE(detail::toml_string("q\"b\\n\nt\tr\rb\bf\f\x01\x7f é 中 😀", out, err));
  EXPECT_EQ(out, R"("q\"b\\n\nt\tr\rb\bf\f\u0001\u007F é 中 😀")");
}

TEST(RecordWrite, RefusesWhatTomlCannotHold) {
  Doc d;
  // This is 2^63, one more than a signed 64-bit integer can hold.
  d.limits.budget = 9223372036854775808ull;
  EXPECT_EQ(write_toml(d).error(), "out-of-range value for u64 type");
  // The limit itself passes. It also clears the range error, so the refusals below come from the
  // strings alone.
  d.limits.budget = 9223372036854775807ull;
  EXPECT_TRUE(write_toml(d).has_value());
  d.notes = {"ok", "bad \xff byte"};
  // The offset counts from 0 within the offending string, not within the list: "bad " fills bytes
  // 0 to 3.
  EXPECT_EQ(write_toml(d).error(), "invalid UTF-8 in string at byte 4");
  d.notes.clear();
  // Keys are checked as well as values: \xc3 opens a two-byte sequence, and \x28 is not a
  // continuation byte.
  d.flags = {{"\xc3\x28", "v"}};
  EXPECT_FALSE(write_toml(d).has_value());
}

}  // namespace
}  // namespace vesk::record
