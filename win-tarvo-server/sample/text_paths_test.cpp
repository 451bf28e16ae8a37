// The text-only pieces of sampling: output splitting, the recommended sampling settings, the
// JSON prefix scanner, response formats and the validator, and the tool-call gate's checks.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testkit/temp_home.h"
#include "win-tarvo-server/foundation/json.h"
#include "win-tarvo-server/sample/response_format.h"
#include "win-tarvo-server/sample/sampling_defaults.h"
#include "win-tarvo-server/sample/split_streams.h"
#include "win-tarvo-server/sample/tool_gate.h"

namespace quon {
namespace {

using Spans = std::vector<StreamSpan>;

// Each row gives the output text, whether the prompt had already opened the reasoning, and the
// exact spans wanted, in order. The kinds are 0 for reasoning, 1 for answer and 2 for a tool call.
TEST(SplitStreams, Cases) {
  struct Case {
    const char* text;
    bool primed;
    Spans want;
  };
  // The rows pair ordinary outputs with cut-off and empty ones. "<think>" alone and an empty call
  // both want no span at all, while "end <tool_" wants its broken tag back as answer text.
  const Case cases[] = {
      {"<think>a</think>\n\nHi", false, {{0, "a"}, {1, "Hi"}}},
      {"plain answer", false, {{1, "plain answer"}}},
      {"lost<think>r</think>x", false, {{0, "r"}, {1, "x"}}},
      {"<think>", false, {}},
      {"a</think>b", true, {{0, "a"}, {1, "b"}}},
      {"all reasoning", true, {{0, "all reasoning"}}},
      {"", true, {}},
      {"<think></think>word", false, {{1, "word"}}},
      {"<think>r</think>\r\n  x", false, {{0, "r"}, {1, "  x"}}},
      {"x<tool_call>{}</tool_call>y", false, {{1, "x"}, {2, "{}"}, {1, "y"}}},
      {"<tool_call></tool_call>", false, {}},
      {"a<tool_call>{\"n\":1", false, {{1, "a"}, {2, "{\"n\":1"}}},
      {"end <tool_", false, {{1, "end <tool_"}}},
      {"<think>r</think>a<tool_call>1</tool_call>\nb<tool_call>2</tool_call>",
       false,
       {{0, "r"}, {1, "a"}, {2, "1"}, {1, "\nb"}, {2, "2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The defaulted comparison of StreamSpan covers kind and text, so an extra empty span, a
    // swapped order or a lost line feed fails the row.
    EXPECT_EQ(split_streams(c.text, c.primed), c.want);
  }
}

// Writes each row's text to a real file in a temporary directory and loads it back. Values and
// flags are checked separately, because a value outside its range is kept while its flag stays
// false.
TEST(SamplingDefaults, ReadFromGenerationConfig) {
  testkit::TempDir dir;
  struct Case {
    const char* file;  // null: no file
    SamplingDefaults want;
  };
  // The second row shows that split: top_p 1.5 and top_k -1 are stored, but neither is flagged. In
  // the third, 20.9 is truncated to 20. A string such as "0.7" is read as 0, which matches the
  // all-zero record.
  const Case cases[] = {
      {R"({"temperature":0.6,"top_k":20,"top_p":0.95,"eos_token_id":[1,2]})",
       {true, true, true, 0.6f, 20, 0.95f}},
      {R"({"temperature":0,"top_p":1.5,"top_k":-1})", {false, false, false, 0.0f, -1, 1.5f}},
      {R"({"top_k":20.9})", {false, true, false, 0.0f, 20, 0.0f}},
      {R"({"temperature":null,"top_p":"0.5"})", {}},
      {R"({"temperature":"0.7"})", {}},
      {R"({"temperature":0.6)", {}},  // malformed
      {R"([0.6])", {}},
      {nullptr, {}},
  };
  for (const Case& c : cases) {
    // The last row has a null file, and the trace message needs a real string.
    SCOPED_TRACE(c.file ? c.file : "(none)");
    // The previous row's file must go first, or the row that writes none would read the one left
    // behind.
    std::filesystem::remove(dir.path() / "generation_config.json");
    if (c.file) testkit::write_file(dir.path() / "generation_config.json", c.file);
    SamplingDefaults d = load_sampling_defaults(dir.path().string());
    EXPECT_EQ(d.has_temperature, c.want.has_temperature);
    EXPECT_EQ(d.has_top_k, c.want.has_top_k);
    EXPECT_EQ(d.has_top_p, c.want.has_top_p);
    // The setting is parsed as a double and narrowed to float, so the comparison allows for
    // rounding.
    EXPECT_FLOAT_EQ(d.temperature, c.want.temperature);
    EXPECT_EQ(d.top_k, c.want.top_k);
    EXPECT_FLOAT_EQ(d.top_p, c.want.top_p);
  }
  // A trailing slash doubles the separator, which the file system accepts.
  testkit::write_file(dir.path() / "generation_config.json", R"({"top_k":5})");
  EXPECT_EQ(load_sampling_defaults(dir.path().string() + "/").top_k, 5);
  set_sampling_defaults(load_sampling_defaults(dir.path().string()));
  EXPECT_TRUE(sampling_defaults().has_top_k);
  // The record is process-wide. Clearing it keeps the top_k of 5 from reaching other tests that
  // run in the same process.
  set_sampling_defaults({});
}

// Two separate answers are checked for each text: valid means that it can still grow into a JSON
// document, complete that it already is one. A text that is not valid is never expected to be
// complete.
TEST(JsonPrefix, Table) {
  struct Case {
    const char* text;
    bool valid, complete;
  };
  // Numbers show the difference best. "-" and "1." are valid but need another digit, "42" is
  // already complete, and "01" is refused for its leading zero. Trailing white space after a
  // closed value is fine, a second closing bracket is not. Raw control bytes are refused, inside a
  // string or between tokens.
  const Case cases[] = {
      {"", true, false},
      {"{", true, false},
      {"{}\n", true, true},
      {"[1,]", false, false},
      {"01", false, false},
      {"-", true, false},
      {"42", true, true},
      {"tr", true, false},
      {"trx", false, false},
      {"\"a\nb\"", false, false},
      {R"("a\"b)", true, false},
      {R"("a\"b")", true, true},
      {R"({"a":1,})", false, false},
      {R"({"a" 1})", false, false},
      {R"({"a":[true,null,false,-0.5e+3,"\u00e9"]} )", true, true},
      {R"({"a":1}})", false, false},
      {R"([1 2])", false, false},
      {"1.", true, false},
      {"1.5e", true, false},
      {"{\"k\":\x01}", false, false},
      {"\"\xC3\xA9\"", true, true},
      {"[]]", false, false},
      {"{]", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    JsonPrefix r = json_prefix(c.text);
    EXPECT_EQ(r.valid, c.valid);
    EXPECT_EQ(r.complete, c.complete);
    // Every complete prefix is a document a real parser accepts.
    if (r.complete) {
      // The check runs one way only: a text the scanner calls complete must also be accepted by
      // the library, which reports the outcome as a bool here instead of throwing.
      EXPECT_TRUE(nlohmann::json::accept(c.text));
    }
  }
}

// Kind 1 asks for a JSON object, kind 2 adds a schema and kind 0 sets no constraint. An unknown
// type, a type that is not a string and a missing response_format are all expected to end as kind
// 0.
TEST(ResponseFormat, ParseAndValidate) {
  auto parse = [](const char* body) { return parse_response_format(json::parse(body)); };
  EXPECT_EQ(parse(R"({"response_format":{"type":"json_object"}})").kind, 1);
  ResponseFormat schema = parse(
      R"({"response_format":{"type":"json_schema","json_schema":{"schema":{"required":["n"]}}}})");
  EXPECT_EQ(schema.kind, 2);
  // The stored schema is the inner "schema" object, not the "json_schema" wrapper around it.
  EXPECT_EQ(schema.schema["required"][0].str, "n");
  EXPECT_EQ(parse(R"({"response_format":{"type":"text"}})").kind, 0);
  EXPECT_EQ(parse(R"({"response_format":{"type":7}})").kind, 0);
  EXPECT_EQ(parse(R"({})").kind, 0);

  ResponseFormat object{1, {}};
  // Kind 1 wants an object at the top level, so a well-formed array is refused just like the
  // unfinished "{" below.
  EXPECT_FALSE(validate_output("[1]", object));
  EXPECT_TRUE(validate_output("{}", object));
  EXPECT_FALSE(validate_output("{", object));
  // A default-constructed format has no constraint, so even text that is not JSON passes.
  EXPECT_TRUE(validate_output("not json", ResponseFormat{}));
  // This is a well-formed object, but the schema parsed above requires "n".
  EXPECT_FALSE(validate_output(R"({"m":1})", schema));
  EXPECT_TRUE(validate_output(R"({"n":1})", schema));
}

// Checks property types one at a time. A type applies only to a property that is present, which is
// why the empty object passes the integer schema.
TEST(ResponseFormat, SchemaTypes) {
  json::Value integer = json::parse(R"({"properties":{"n":{"type":"integer"}}})");
  EXPECT_TRUE(schema_ok(json::parse(R"({"n":3})"), integer));
  EXPECT_FALSE(schema_ok(json::parse(R"({"n":3.5})"), integer));
  EXPECT_FALSE(schema_ok(json::parse(R"({"n":"3"})"), integer));
  EXPECT_TRUE(schema_ok(json::parse(R"({})"), integer));
  json::Value list = json::parse(R"({"properties":{"n":{"type":["integer","string"]}}})");
  // With a list of types the expected answer is acceptance, even for an array, which is neither of
  // the two listed.
  EXPECT_TRUE(schema_ok(json::parse(R"({"n":[]})"), list));
  json::Value kinds = json::parse(
      R"({"properties":{"s":{"type":"string"},"b":{"type":"boolean"},"z":{"type":"null"},
          "o":{"type":"object"},"a":{"type":"array"},"x":{"type":"number"}}})");
  EXPECT_TRUE(
      schema_ok(json::parse(R"({"s":"","b":false,"z":null,"o":{},"a":[],"x":1.5})"), kinds));
  // The number 0 does not pass as a boolean; there is no conversion between types.
  EXPECT_FALSE(schema_ok(json::parse(R"({"b":0})"), kinds));
}

// Active and forcing are different questions: "none" has to watch the output but never demands a
// call, whereas a function name turns on both, whatever the choice string says.
TEST(ToolGate, ActivityAndRegion) {
  EXPECT_FALSE(tool_gate_active("auto", ""));
  EXPECT_TRUE(tool_gate_active("auto", "f"));
  EXPECT_TRUE(tool_gate_active("none", ""));
  EXPECT_TRUE(tool_gate_active("required", ""));
  EXPECT_FALSE(tool_gate_forces_call("none", ""));
  EXPECT_TRUE(tool_gate_forces_call("named", "f"));
  // With no text yet, the primed flag alone decides the region.
  EXPECT_TRUE(tool_gate_in_region(false, ""));
  EXPECT_FALSE(tool_gate_in_region(true, ""));
  EXPECT_FALSE(tool_gate_in_region(true, "thinking"));
  EXPECT_TRUE(tool_gate_in_region(true, "x</think>"));
  EXPECT_FALSE(tool_gate_in_region(false, "<think>x"));
  EXPECT_TRUE(tool_gate_in_region(false, "answer"));
  // The empty text and the complete opener both count as prefixes. One byte more, or a leading
  // space, does not.
  EXPECT_TRUE(is_opener_prefix(""));
  EXPECT_TRUE(is_opener_prefix("<tool"));
  EXPECT_TRUE(is_opener_prefix("<tool_call>"));
  EXPECT_FALSE(is_opener_prefix("<tool_call>{"));
  EXPECT_FALSE(is_opener_prefix(" <tool"));
}

// Each row is one candidate token: content is the answer so far, piece the text the token would
// add. The flags say whether it is an end token and whether the row is outside reasoning.
TEST(ToolGate, Allows) {
  const std::string call = R"(<tool_call>{"name":"get","arguments":{}}</tool_call>)";
  struct Case {
    const char* what;
    const char* choice;
    const char* name;
    std::string content, piece;
    bool is_end, in_region, want;
  };
  // For the names, "get" plus "_w" gives "get_w", which can still become "get_weather", while
  // "getx" cannot. Once the quote closes, only equality counts, so "gets" fails for "get".
  const Case cases[] = {
      {"none refuses the token completing the opener", "none", "", "ok <tool", "_call>", false,
       true, false},
      {"none passes a partial opener", "none", "", "ok ", "<tool", false, true, true},
      {"none accepts the end", "none", "", "<tool", "", true, true, true},
      {"none keeps an opener already there", "none", "", "<tool_call>", "x", false, true, true},
      {"required refuses a leading line feed", "required", "", "", "\n", false, true, false},
      {"required accepts the first bytes of the opener", "required", "", "", "<tool", false, true,
       true},
      {"required accepts the token completing it", "required", "", "<tool", "_call>", false, true,
       true},
      {"required refuses the end before a closed call", "required", "", "<tool_call>{", "", true,
       true, false},
      {"required accepts the end after a closed call", "required", "", call, "", true, true, true},
      {"required outside the region lets text through", "required", "", "", "\n", false, false,
       true},
      {"a name being written", "named", "get_weather", R"(<tool_call>{"name":"get)", "_w", false,
       true, true},
      {"a name departing", "named", "get_weather", R"(<tool_call>{"name":"get)", "x", false, true,
       false},
      {"a closed longer name", "named", "get", R"(<tool_call>{"name":"get)", "s\"", false, true,
       false},
      {"the exact closed name", "named", "get", R"(<tool_call>{"name":"get)", "\"", false, true,
       true},
      {"a body whose name has not begun", "named", "get", "<tool_call>{\"na", "me", false, true,
       true},
      {"end with the named call closed", "named", "get", call, "", true, true, true},
      {"end with another call closed", "named", "put", call, "", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(tool_gate_allows(c.choice, c.name, c.content, c.piece, c.is_end, c.in_region),
              c.want);
  }
  // Both texts leave the name undecided, the first for want of an opener and the second because
  // nothing follows the colon yet. Undecided counts as acceptable.
  EXPECT_TRUE(name_field_ok("no opener", "f"));
  EXPECT_TRUE(name_field_ok(R"(<tool_call>{"name":)", "f"));
  // A closing tag is not enough, as the extractor must also find a call before it. In the next
  // line the tag itself is cut off.
  EXPECT_FALSE(has_satisfying_call("<tool_call>not a call</tool_call>", ""));
  EXPECT_FALSE(has_satisfying_call("</tool_cal", ""));
}

}  // namespace
}  // namespace quon
