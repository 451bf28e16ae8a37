// Reading records from TOML, YAML and JSON: accepted forms, presence, and the error texts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vesk/util/record/record.h"
#include "vesk/util/record/sample_record_test.h"

namespace vesk::record {
namespace {

using testing::Doc;
using testing::Limits;
using testing::Mode;
using testing::Pair;
using testing::Section;
using testing::Toggle;

std::expected<Section, ReadError> read(Format f, std::string_view text) {
  switch (f) {
    case Format::toml:
      return read_toml<Section>(text);
    case Format::yaml:
      return read_yaml<Section>(text);
    case Format::json:
      return read_json<Section>(text);
  }
  return {};
}

const char* name(Format f) {
  return f == Format::toml ? "toml" : f == Format::yaml ? "yaml" : "json";
}

struct ErrorCase {
  Format format;
  const char* doc;
  const char* message;
};

// The same faults written in each format, and the reader's message for each.
const ErrorCase kErrorCases[] = {
    // wrong kinds
    {Format::toml, "host = 5", "invalid type: integer `5`, expected a string"},
    {Format::json, R"({"host": 5})", "invalid type: integer `5`, expected a string"},
    {Format::yaml, "host: [a]", "invalid type: sequence, expected a string"},
    {Format::toml, "enabled = \"true\"", "invalid type: string \"true\", expected a boolean"},
    {Format::yaml, "enabled: \"true\"", "invalid type: string \"true\", expected a boolean"},
    {Format::yaml, "enabled: yes", "invalid type: string \"yes\", expected a boolean"},
    {Format::yaml, "enabled: on", "invalid type: string \"on\", expected a boolean"},
    {Format::yaml, "enabled: 1", "invalid type: integer `1`, expected a boolean"},
    {Format::json, R"({"enabled": 1.5})", "invalid type: floating point `1.5`, expected a boolean"},
    {Format::toml, "rules = \"one\"", "invalid type: string \"one\", expected a sequence"},
    {Format::yaml, "rules: one", "invalid type: string \"one\", expected a sequence"},
    {Format::toml, "rules = [\"a\", 2]", "invalid type: integer `2`, expected a string"},
    {Format::json, R"({"rules": {}})", "invalid type: map, expected a sequence"},
    {Format::toml, "backends = 3", "invalid type: integer `3`, expected a map"},
    {Format::toml, "backends = { sqlite = true }",
     "invalid type: boolean `true`, expected struct Toggle"},
    {Format::yaml, "backends:\n  sqlite: ~\n", "invalid type: unit value, expected struct Toggle"},
    {Format::json, R"({"backends": {"sqlite": null}})",
     "invalid type: null, expected struct Toggle"},
    {Format::toml, "paths = 1", "invalid type: integer `1`, expected struct Paths"},
    {Format::yaml, "paths: [a]", "invalid type: sequence, expected struct Paths"},
    {Format::toml, "paths = { root = 7 }", "invalid type: integer `7`, expected path string"},
    {Format::yaml, "- 1\n- 2\n", "invalid type: sequence, expected struct Section"},
    {Format::yaml, "just text", "invalid type: string \"just text\", expected struct Section"},
    {Format::json, "[1]", "invalid type: integer `1`, expected a string"},
    {Format::json, "\"x\"", "invalid type: string \"x\", expected struct Section"},
    {Format::toml, "ratio = \"0.5\"", "invalid type: string \"0.5\", expected f32"},
    {Format::toml, "ratio = true", "invalid type: boolean `true`, expected f32"},
    // integers: kind, sign and width
    {Format::toml, "port = 1.5", "invalid type: floating point `1.5`, expected u16"},
    {Format::yaml, "port: 2.0", "invalid type: floating point `2.0`, expected u16"},
    {Format::yaml, "port: \"80\"", "invalid type: string \"80\", expected u16"},
    {Format::toml, "port = 70000", "invalid value: integer `70000`, expected u16"},
    {Format::yaml, "port: 70000", "invalid value: integer `70000`, expected u16"},
    {Format::json, R"({"port": 65536})", "invalid value: integer `65536`, expected u16"},
    {Format::toml, "ttl = 4294967296", "invalid value: integer `4294967296`, expected u32"},
    {Format::toml, "budget = -1", "invalid value: integer `-1`, expected u64"},
    {Format::json, R"({"budget": -9223372036854775808})",
     "invalid value: integer `-9223372036854775808`, expected u64"},
    {Format::yaml, "budget: 0x10", ""},  // 16 reads fine
    // duplicates
    {Format::yaml, "host: a\nhost: b\n", "duplicate field `host`"},
    {Format::json, R"({"port": 1, "port": 2})", "duplicate field `port`"},
    {Format::toml, "host = \"a\"\nhost = \"b\"\n", "duplicate key `host` in document root"},
    {Format::toml, "[paths]\nroot = \"a\"\nroot = \"b\"\n",
     "duplicate key `root` in table `paths`"},
    {Format::toml, "[paths]\n[paths]\n", "duplicate key `paths` in document root"},
    // variants
    {Format::toml, "mode = \"never\"",
     "unknown variant `never`, expected one of `ask`, `auto`, `bypass`"},
    {Format::yaml, "mode: 3", "unknown variant `3`, expected one of `ask`, `auto`, `bypass`"},
    {Format::json, R"({"mode": 3})", "invalid type: integer `3`, expected variant identifier"},
    // positional records
    {Format::toml, "paths = []", "invalid length 0, expected struct Paths with 1 element"},
    {Format::json, R"({"paths": []})", "invalid length 0, expected struct Paths with 1 element"},
    {Format::json, R"({"paths": ["a", "b"]})",
     "invalid length 2, expected fewer elements in array"},
    {Format::toml, "paths = [\"a\", \"b\"]", ""},  // extra elements are ignored in TOML
    // documents
    {Format::yaml, "", "EOF while parsing a value"},
    {Format::yaml, "# only a comment\n\n", "EOF while parsing a value"},
    {Format::yaml, "host: a\n---\nhost: b\n",
     "deserializing from YAML containing more than one document is not supported"},
    {Format::yaml, "---\n", ""},
    // yaml-cpp would start empty documents here forever
    {Format::yaml, ",host: a\n", "did not find expected node content"},
    {Format::toml, "", ""},
};

TEST(RecordReadErrors, TableAcrossFormats) {
  for (const ErrorCase& c : kErrorCases) {
    SCOPED_TRACE(std::string(name(c.format)) + ": " + c.doc);
    auto got = read(c.format, c.doc);
    if (*c.message == '\0') {
      EXPECT_TRUE(got.has_value()) << got.error().text;
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, c.message);
    }
  }
}

TEST(RecordReadErrors, MissingFieldNamesTheFirstInDeclaredOrder) {
  EXPECT_EQ(read_toml<Pair>("").error().message, "missing field `name`");
  EXPECT_EQ(read_yaml<Pair>("model: m\nName: x\n").error().message, "missing field `name`");
  EXPECT_EQ(read_json<Pair>(R"({"name": "n"})").error().message, "missing field `model`");
  EXPECT_EQ(read_toml<Doc>("[section]\nhost = \"h\"\n").error().message, "missing field `pair`");
  EXPECT_EQ(read_yaml<Doc>("---\n").error().message, "missing field `pair`");
  // An error inside a value comes before a key that is missing.
  EXPECT_EQ(read_yaml<Pair>("name: [x]\n").error().message,
            "invalid type: sequence, expected a string");
}

TEST(RecordReadErrors, PositionalRecordLengths) {
  EXPECT_EQ(read_toml<Doc>("pair = [\"a\"]").error().message,
            "invalid length 1, expected struct Pair with 2 elements");
  // Keys after the end that have defaults take them; a required one does not.
  auto limits = read_toml<Doc>("pair = [\"a\", \"b\"]\nlimits = [100]\n");
  ASSERT_TRUE(limits.has_value()) << limits.error().text;
  EXPECT_EQ(limits->limits, (Limits{100, 8, 65536}));
  EXPECT_EQ(read_toml<Doc>("pair = [\"a\", \"b\"]\nlimits = []\n").error().message,
            "invalid length 0, expected struct Limits with 3 elements");
  // An array of tables counts as a positional record too.
  auto aot = read_toml<Doc>("pair = [\"a\", \"b\"]\n[[notes]]\n");
  EXPECT_EQ(aot.error().message, "invalid type: map, expected a string");
  EXPECT_EQ(read_yaml<Doc>("pair: [a, b]\n").error().message,
            "invalid type: sequence, expected struct Pair");
}

TEST(RecordReadErrors, TomlShowsPositionAndLine) {
  auto got = read_toml<Section>("host = \"h\"\n[paths]\nroot = 42\n");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text,
            "TOML parse error at line 3, column 8\n"
            "  |\n"
            "3 | root = 42\n"
            "  |        ^^\n"
            "invalid type: integer `42`, expected path string");
  auto syntax = read_toml<Section>("host = \n");
  ASSERT_FALSE(syntax.has_value());
  EXPECT_TRUE(syntax.error().text.starts_with("TOML parse error at line 1, column "))
      << syntax.error().text;
  auto dup = read_toml<Section>("[paths]\nroot = \"a\"\nroot = \"b\"\n");
  EXPECT_TRUE(dup.error().text.starts_with("TOML parse error at line 3, column "));
  EXPECT_TRUE(dup.error().text.ends_with("\nduplicate key `root` in table `paths`"));
}

TEST(RecordReadErrors, YamlShowsKeyPathAndPosition) {
  auto got = read_yaml<Section>("host: h\nbackends:\n  sqlite:\n    enabled: maybe\n");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text,
            "backends.sqlite.enabled: invalid type: string \"maybe\", expected a boolean at line "
            "4 column 14");
  auto list = read_yaml<Section>("rules:\n  - a\n  - [b]\n");
  EXPECT_EQ(list.error().text,
            "rules[1]: invalid type: sequence, expected a string at line 3 column 5");
  auto dup = read_yaml<Section>("port: 1\nport: 2\n");
  EXPECT_EQ(dup.error().text, "duplicate field `port` at line 2 column 1");
  auto syntax = read_yaml<Section>("rules: [a\n");
  ASSERT_FALSE(syntax.has_value());
  EXPECT_NE(syntax.error().text.find(" at line "), std::string::npos) << syntax.error().text;
}

TEST(RecordReadErrors, JsonCarriesNoPosition) {
  auto got = read_json<Section>(R"({"paths": {"root": false}})");
  EXPECT_EQ(got.error().text, "invalid type: boolean `false`, expected path string");
  auto value = read_json_value<Section>(nlohmann::json::parse(R"({"ttl": "x"})"));
  EXPECT_EQ(value.error().text, "invalid type: string \"x\", expected u32");
  EXPECT_FALSE(read_json<Section>("{\"host\": ").has_value());
}

TEST(RecordReadErrors, FoundStringsAreEscaped) {
  auto got = read_toml<Section>(R"(port = "a\"b\\c\nd\u0001")");
  EXPECT_EQ(got.error().message, R"(invalid type: string "a\"b\\c\nd\u{1}", expected u16)");
}

TEST(RecordRead, EveryKindFromEachFormat) {
  const char* toml = R"(
host = "h"
port = 8080
ttl = 300
budget = 18446744073709551
ratio = 1
enabled = false
rules = ["a", ""]
mode = "auto"
[paths]
root = "~/x"
[backends.sqlite]
enabled = true
[backends.files]
)";
  const char* yaml = R"(
host: h
port: 8080
ttl: 300
budget: 18446744073709551
ratio: 1
enabled: false
rules: [a, ""]
mode: auto
paths:
  root: ~/x
backends:
  sqlite: {enabled: true}
  files:
)";
  const char* json = R"({"host": "h", "port": 8080, "ttl": 300, "budget": 18446744073709551,
    "ratio": 1, "enabled": false, "rules": ["a", ""], "mode": "auto", "paths": {"root": "~/x"},
    "backends": {"sqlite": {"enabled": true}, "files": {}}})";
  Section want;
  want.host = "h";
  want.port = 8080;
  want.ttl = 300;
  want.budget = 18446744073709551ull;
  want.ratio = 1.0f;
  want.enabled = false;
  want.rules = std::vector<std::string>{"a", ""};
  want.mode = Mode::auto_;
  want.paths = testing::Paths{std::filesystem::path("~/x")};
  want.backends = std::map<std::string, Toggle>{{"sqlite", Toggle{true}}, {"files", Toggle{}}};
  for (auto [f, text] :
       {std::pair{Format::toml, toml}, {Format::yaml, yaml}, {Format::json, json}}) {
    SCOPED_TRACE(name(f));
    auto got = read(f, text);
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(*got, want);
  }
  // JSON text read by the YAML reader gives the same record.
  auto as_yaml = read_yaml<Section>(json);
  ASSERT_TRUE(as_yaml.has_value()) << as_yaml.error().text;
  EXPECT_EQ(*as_yaml, want);
}

TEST(RecordRead, TomlFormsOfARecord) {
  for (const char* doc : {"[paths]\nroot = \"r\"\n", "paths = { root = \"r\" }\n",
                          "paths.root = \"r\"\n", "paths = [\"r\"]\n"}) {
    SCOPED_TRACE(doc);
    auto got = read_toml<Section>(doc);
    ASSERT_TRUE(got.has_value()) << got.error().text;
    ASSERT_TRUE(got->paths.has_value());
    EXPECT_EQ(got->paths->root, std::filesystem::path("r"));
  }
  // A date-time where a record is expected is a table without the record's keys.
  auto dated = read_toml<Doc>("pair = 1979-05-27\n");
  EXPECT_EQ(dated.error().message, "missing field `name`");
}

TEST(RecordRead, ListsOfRecords) {
  testing::Roots want;
  want.root = {{"/a", std::nullopt}, {"/b", testing::Paths{"/x"}}};
  const char* docs[][2] = {
      {"toml", "[[root]]\npath = \"/a\"\n[[root]]\npath = \"/b\"\n[root.paths]\nroot = \"/x\"\n"},
      {"toml", "root = [{ path = \"/a\" }, { path = \"/b\", paths = { root = \"/x\" } }]\n"},
      {"yaml", "root:\n  - path: /a\n  - path: /b\n    paths: {root: /x}\n"},
      {"json", R"({"root": [{"path": "/a"}, {"path": "/b", "paths": {"root": "/x"}}]})"},
  };
  for (auto& [f, text] : docs) {
    SCOPED_TRACE(text);
    auto got = std::string_view(f) == "toml"   ? read_toml<testing::Roots>(text)
               : std::string_view(f) == "yaml" ? read_yaml<testing::Roots>(text)
                                               : read_json<testing::Roots>(text);
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(*got, want);
  }
  // The first element that fails fails the whole list, with its index in the path.
  auto bad = read_yaml<testing::Roots>("root:\n  - path: /a\n  - paths: {}\n");
  EXPECT_EQ(bad.error().text, "root[1]: missing field `path` at line 3 column 5");
  EXPECT_EQ(read_toml<testing::Roots>("root = [1]").error().message,
            "invalid type: integer `1`, expected struct Root");
}

TEST(RecordRead, UnknownKeysAreSkippedAtEveryLevel) {
  auto got = read_toml<Section>(
      "Host = 1\ntheme = [1, {a = 2}]\n[paths]\nroot = \"r\"\nextra = true\n"
      "[backends.x]\nenabled = false\ncolor = 3\n");
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_FALSE(got->host.has_value());
  EXPECT_EQ(got->backends->at("x"), Toggle{false});
  auto yaml = read_yaml<Section>("port: 1\nunknown: {deep: [1, 2, {x: y}]}\nunknown: again\n");
  ASSERT_TRUE(yaml.has_value()) << yaml.error().text;
  EXPECT_EQ(yaml->port, 1);
}

TEST(RecordRead, YamlScalarsAndNulls) {
  // Plain numbers and booleans are read as their text where a string is expected.
  auto got = read_yaml<Section>("host: 8080\nrules: [true, 1.50, ~, '']\nport: ~\nenabled: True\n");
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(got->host, "8080");
  EXPECT_EQ(got->rules, (std::vector<std::string>{"true", "1.50", "~", ""}));
  EXPECT_FALSE(got->port.has_value());
  EXPECT_EQ(got->enabled, true);
  // Null and nothing make a section absent; an empty mapping makes it present and empty.
  for (const char* doc : {"section: ~\npair: [a, b]\n", "section:\npair: {name: a, model: b}\n",
                          "section: null\npair: {name: a, model: b}\n"}) {
    auto d = read_yaml<Doc>(doc);
    ASSERT_FALSE(d.has_value() && d->section.has_value()) << doc;
  }
  auto present = read_yaml<Doc>("section: {}\npair: {name: a, model: b}\n");
  ASSERT_TRUE(present.has_value()) << present.error().text;
  EXPECT_EQ(present->section, Section{});
  // A backend named with nothing after it is a toggle without `enabled`.
  auto backends = read_yaml<Section>("backends:\n  sqlite:\n  files:\n");
  ASSERT_TRUE(backends.has_value()) << backends.error().text;
  EXPECT_EQ(backends->backends->size(), 2u);
  // A map entry given twice is no error: the later one wins.
  auto twice = read_yaml<Section>("backends:\n  a: {enabled: true}\n  a: {enabled: false}\n");
  ASSERT_TRUE(twice.has_value()) << twice.error().text;
  EXPECT_EQ(twice->backends->at("a"), Toggle{false});
  // Plain true in a string map is the text "true".
  auto flags = read_yaml<Doc>("pair: {name: a, model: b}\nflags: {fast: true, level: 2}\n");
  ASSERT_TRUE(flags.has_value()) << flags.error().text;
  EXPECT_EQ(flags->flags, (std::map<std::string, std::string>{{"fast", "true"}, {"level", "2"}}));
}

TEST(RecordRead, NullIsAbsentInJson) {
  auto got = read_json<Section>(R"({"host": null, "paths": {"root": null}, "rules": []})");
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_FALSE(got->host.has_value());
  ASSERT_TRUE(got->paths.has_value());
  EXPECT_FALSE(got->paths->root.has_value());
  EXPECT_EQ(got->rules, std::vector<std::string>{});
  EXPECT_EQ(read_json<Pair>(R"({"name": null, "model": "m"})").error().message,
            "invalid type: null, expected a string");
}

TEST(RecordRead, DefaultsOfMissingKeys) {
  auto got = read_toml<Doc>("[pair]\nname = \"n\"\nmodel = \"m\"\n[limits]\nbudget = 5\n");
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(got->limits, (Limits{5, 8, 65536}));
  EXPECT_EQ(got->scale, 0.8f);
  EXPECT_EQ(got->mode, Mode::ask);
  EXPECT_FALSE(got->section.has_value());
  // The default is made only when the key is missing.
  auto given = read_toml<Doc>("pair = [\"n\", \"m\"]\nlimits = { budget = 1, buffer = 2 }\n");
  ASSERT_TRUE(given.has_value()) << given.error().text;
  EXPECT_EQ(given->limits, (Limits{1, 8, 2}));
}

TEST(RecordRead, IntegerAcceptedForFloat) {
  for (auto [f, text] : {std::pair{Format::toml, "ratio = 2"},
                         {Format::yaml, "ratio: 2"},
                         {Format::json, R"({"ratio": 2})"}}) {
    auto got = read(f, text);
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(got->ratio, 2.0f);
  }
}

}  // namespace
}  // namespace vesk::record
