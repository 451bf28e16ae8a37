// Tests of tool-call extraction: block scan and fallbacks, the XML and JSON forms, repairs,
// block removal, tool-choice filtering, typed XML values and the declared-tool fallback.
#include "win-tarvo-server/api/tool_calls.h"

#include <gtest/gtest.h>

namespace quon {
namespace {

using Calls = std::vector<ToolCall>;

// Checks extraction with tables of cases: each row holds an input and the expected result, and a
// loop compares them without stopping at the first mismatch. C builds an expected call and block
// wraps a body in the tags. Calls are compared field by field, so the id and the exact argument
// text, including spacing and key order, must match. The first test covers the staged scan as a
// whole; the later ones call the single readers, the repairs, the request context, block removal
// and choice filtering.
ToolCall C(uint64_t i, std::string name, std::string args) {
  return {"call_" + std::to_string(i), std::move(name), std::move(args)};
}

// Copied into std::string so that the rows can join tags and bodies with +.
const std::string kOpenS(kOpen), kCloseS(kClose);
std::string block(const std::string& body) { return kOpenS + body + kCloseS; }

// Runs the scan without a context, so XML values stay strings and calls need not be declared. The
// rows cover each stage: closed blocks, an unclosed block, and untagged text.
TEST(ToolCallExtraction, Table) {
  // The line feeds around 1 belong to the layout, so the expected value is "1" without them.
  const std::string xml_f = "<function=f>\n<parameter=a>\n1\n</parameter>\n</function>";
  const struct {
    const char* what;
    std::string text;
    // Ids count calls, not blocks: after an unparseable or empty block, the next good one is still
    // call_0. A good closed block also means that a later unclosed one is ignored.
    Calls want;
  } cases[] = {
      {"plain text", "just words, no calls", {}},
      {"two blocks",
       block(R"({"name":"a","arguments":{"x":1}})") + " mid " + block("\n" + xml_f + "\n"),
       {C(0, "a", R"({"x":1})"), C(1, "f", R"({"a":"1"})")}},
      {"unparseable block then a valid one",
       block("garbage") + block(R"({"name":"b"})"),
       {C(0, "b", "{}")}},
      {"empty block passed over", block("") + block(R"({"name":"b"})"), {C(0, "b", "{}")}},
      {"valid block then an unclosed one",
       block(R"({"name":"a"})") + kOpenS + R"({"name":"late"})",
       {C(0, "a", "{}")}},
      {"only an unclosed block",
       kOpenS + R"( {"name":"u","arguments":{"k":"v"}})",
       {C(0, "u", R"({"k":"v"})")}},
      {"close tag inside a string value",
       kOpenS + R"({"name":"echo","arguments":{"s":"a</tool_call>b"}})" + kCloseS,
       {C(0, "echo", R"({"s":"a</tool_call>b"})")}},
      {"untagged XML call",
       "I will call <function=look>\n<parameter=q>\nx\n</parameter>",
       {C(0, "look", R"({"q":"x"})")}},
      {"untagged JSON call", R"(Sure: {"name":"n"} done)", {C(0, "n", "{}")}},
      {"nested open tag is part of the body",
       kOpenS + "<tool_call>" + R"({"name":"in"})" + kCloseS,
       {C(0, "in", "{}")}},
      {"two objects in one block", block(R"({"name":"a"} {"name":"b"})"), {C(0, "a", "{}")}},
      {"OpenAI nested form",
       block(R"({"id":"x","type":"function","function":{"name":"get","arguments":"{\"a\":1}"}})"),
       {C(0, "get", R"("{\"a\":1}")")}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_tool_calls(c.text), c.want) << c.what;
}

// Calls the XML reader directly with no tools, so 42 stays the string "42". Several rows fix its
// lenient side: a missing closing tag extends the value, and text between parameters is skipped.
TEST(ToolCallExtraction, XmlForm) {
  const struct {
    const char* what;
    std::string text;
    // An empty optional means that no call was read, as for an empty name or one consisting of a
    // single line feed.
    std::optional<ToolCall> want;
  } cases[] = {
      {"two parameters",
       "<function=get_weather>\n<parameter=city>\nParis\n</parameter>\n<parameter=unit>\nC\n</"
       "parameter>\n</function>",
       C(3, "get_weather", R"({"city":"Paris","unit":"C"})")},
      {"name ended by a parameter tag", "<function=f\n<parameter=a>v</parameter>",
       C(3, "f", R"({"a":"v"})")},
      {"no > and no parameter", "<function=fname and more", std::nullopt},
      {"empty name", "<function=><parameter=a>v</parameter>", std::nullopt},
      {"name of one line feed", "<function=\n<parameter=a>v</parameter>", std::nullopt},
      {"short text", "<function=", std::nullopt},
      {"escaped value", "<function=f>\n<parameter=s>\na\"b\\c\nd\n</parameter>",
       C(3, "f", R"({"s":"a\"b\\c\nd"})")},
      {"missing close runs to the next one",
       "<function=f>\n<parameter=a>\n1\n<parameter=b>\n2\n</parameter>",
       C(3, "f", R"({"a":"1\n<parameter=b>\n2"})")},
      {"missing close runs to the end", "<function=f>\n<parameter=a>\nrest",
       C(3, "f", R"({"a":"rest"})")},
      {"prose between parameters",
       "<function=f>\n<parameter=a>1</parameter> so </function> <parameter=b>2</parameter>",
       C(3, "f", R"({"a":"1","b":"2"})")},
      {"parameter tag without >", "<function=f>\n<parameter=a>1</parameter><parameter=b",
       C(3, "f", R"({"a":"1"})")},
      {"two functions in one body",
       "<function=f>\n<parameter=a>1</parameter></function><function=g><parameter=b>2</parameter>",
       C(3, "f", R"({"a":"1","b":"2"})")},
      {"carriage return kept", "<function=f>\n<parameter=a>\nv\r\n</parameter>",
       C(3, "f", "{\"a\":\"v\\r\"}")},
      {"digits stay a string without a schema", "<function=f><parameter=n>42</parameter>",
       C(3, "f", R"({"n":"42"})")},
  };
  // Index 3 rather than 0 shows that the id comes from the argument.
  for (const auto& c : cases) EXPECT_EQ(parse_xml_tool_call(c.text, 3), c.want) << c.what;
}

// With the request's tool schema, XML parameter values reach the client with the declared type;
// a value that does not read as that type stays a string.
TEST(ToolCallExtraction, XmlValuesTakeTheSchemaTypes) {
  // Tool f uses the nested form and g the flat one. Properties u and w list several types: u has
  // no "string", while w puts "string" first, so the text 3 becomes a number for u and stays a
  // string for w.
  const json::Value tools = json::parse(R"([{"type":"function","function":{"name":"f",
    "parameters":{"type":"object","properties":{
      "n":{"type":"integer"},"x":{"type":"number"},"b":{"type":"boolean"},
      "o":{"type":"object"},"l":{"type":"array"},"s":{"type":"string"},
      "u":{"type":["integer","null"]},"w":{"type":["string","integer"]}}}}},
    {"name":"g","parameters":{"properties":{"n":{"type":"integer"}}}}])");
  // Builds a call with one parameter and returns its arguments. The result is dereferenced without
  // a check, so every row needs a non-empty tool name.
  const auto args = [&](std::string_view tool, std::string_view key, std::string_view value) {
    const std::string text = "<function=" + std::string(tool) +
                             ">\n<parameter=" + std::string(key) + ">\n" + std::string(value) +
                             "\n</parameter>";
    return parse_xml_tool_call(text, 0, &tools)->arguments;
  };
  // Rows come in pairs of accepted and refused text. " -7 " is trimmed to -7, while 4.5 and 007
  // are not JSON integers and stay strings. An object followed by extra text also stays a string,
  // with its quotes escaped.
  const struct {
    std::string tool, key, value, want;
  } cases[] = {
      {"f", "n", "42", R"({"n":42})"},
      {"f", "n", " -7 ", R"({"n":-7})"},
      {"f", "n", "12345678901234567890", R"({"n":12345678901234567890})"},  // digits kept
      {"f", "n", "4.5", R"({"n":"4.5"})"},
      {"f", "n", "forty", R"({"n":"forty"})"},
      {"f", "n", "007", R"({"n":"007"})"},
      {"f", "x", "2.5e3", R"({"x":2.5e3})"},
      {"f", "x", "1.", R"({"x":"1."})"},
      {"f", "b", "true", R"({"b":true})"},
      {"f", "b", "False", R"({"b":false})"},
      {"f", "b", "yes", R"({"b":"yes"})"},
      {"f", "o", R"({"k": [1, "v"]})", R"({"o":{"k":[1,"v"]}})"},
      {"f", "o", R"({"k":1} extra)", R"({"o":"{\"k\":1} extra"})"},
      {"f", "o", "[1]", R"({"o":"[1]"})"},
      {"f", "l", R"([1, "}", {"a":null}])", R"({"l":[1,"}",{"a":null}]})"},
      {"f", "l", "[1, 2", R"({"l":"[1, 2"})"},
      {"f", "s", "42", R"({"s":"42"})"},
      {"f", "u", "3", R"({"u":3})"},
      {"f", "w", "3", R"({"w":"3"})"},
      {"f", "undeclared", "3", R"({"undeclared":"3"})"},
      {"g", "n", "5", R"({"n":5})"},    // flat tool form
      {"h", "n", "5", R"({"n":"5"})"},  // tool not declared
  };
  // Prints the raw value on failure, since these rows have no description.
  for (const auto& c : cases) EXPECT_EQ(args(c.tool, c.key, c.value), c.want) << c.value;

  // The same conversion runs when extraction is given the request.
  const auto ctx = ToolCallContext::for_request(tools, "auto", "");
  EXPECT_EQ(
      extract_tool_calls(block("<function=f>\n<parameter=n>\n1\n</parameter>\n</function>"), ctx),
      (Calls{C(0, "f", R"({"n":1})")}));
}

// Arguments are expected in compact form with sorted keys, whatever the input layout. The repair
// rows mark the limit: one or two missing closing braces are added, three are not.
TEST(ToolCallExtraction, JsonFormAndRepairs) {
  const struct {
    const char* what;
    std::string text;
    // With three braces missing, the inner object can still be completed from a later "{", but it
    // has no "name", so the result stays empty.
    std::optional<ToolCall> want;
  } cases[] = {
      {"arguments re-written compactly and sorted",
       "{\n  \"name\": \"f\",\n  \"arguments\": {\"z\": 1, \"a\": [true, null]}\n}",
       C(0, "f", R"({"a":[true,null],"z":1})")},
      {"parameters instead of arguments", R"({"name":"f","parameters":{"a":1}})",
       C(0, "f", R"({"a":1})")},
      {"arguments win over parameters", R"({"name":"f","parameters":{"p":1},"arguments":{"a":2}})",
       C(0, "f", R"({"a":2})")},
      {"neither", R"({"name":"f"})", C(0, "f", "{}")},
      {"string arguments stay a string literal", R"({"name":"f","arguments":"{\"a\":1}"})",
       C(0, "f", R"("{\"a\":1}")")},
      {"null arguments", R"({"name":"f","arguments":null})", C(0, "f", "null")},
      {"name missing, empty, number or null",
       R"({"arguments":{}} {"name":""} {"name":3} {"name":null})", std::nullopt},
      {"bad first object, good later one", R"({"name":5} then {"name":"ok"})", C(0, "ok", "{}")},
      {"prose around", R"(Let me call {"name":"f","arguments":{}} now.)", C(0, "f", "{}")},
      {"one closing brace missing", R"({"name":"f","arguments":{"a":1})", C(0, "f", R"({"a":1})")},
      {"two closing braces missing", R"({"name":"f","arguments":{"a":{"b":1})",
       C(0, "f", R"({"a":{"b":1}})")},
      {"three missing", R"({"name":"f","arguments":{"a":{"b":{"c":1})", std::nullopt},
      {"no closing brace at all", R"({"name":"f")", std::nullopt},
      {"closed by </arguments> with the quote", R"({"name":"f","arguments":{"a":"v"</arguments>)",
       C(0, "f", R"({"a":"v"})")},
      {"closed by </parameters> without the quote",
       R"({"name":"f","parameters":{"a":"v</parameters>)", C(0, "f", R"({"a":"v"})")},
      {"bare name", R"({"name": get_weather, "arguments": {"c": "P"}})",
       C(0, "get_weather", R"({"c":"P"})")},
      {"bare name with dots and dashes", R"({"name":_a.b-c9})", C(0, "_a.b-c9", "{}")},
      {"bare name starting with a digit", R"({"name": 9lives})", std::nullopt},
      {"array of calls", R"([{"name":"first"},{"name":"second"}])", C(0, "first", "{}")},
      {"no brace", "name: f", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_one_json_tool(c.text, 0), c.want) << c.what;

  // Checks the order of the variants as well as their text: the original first, then one variant
  // per closing, with both tag kinds replaced in each.
  EXPECT_EQ(
      repair_xml_json_closings("a</arguments>b</parameters>"),
      (std::vector<std::string>{"a</arguments>b</parameters>", "a\"}}b\"}}", "a}}b}}", "a}b}"}));
  // Without a closing tag to replace, only the original comes back.
  EXPECT_EQ(repair_xml_json_closings("x"), (std::vector<std::string>{"x"}));
  // Whitespace before the colon is allowed, the quoted name in the nested object is left alone,
  // and the search goes on to quote the second bare name.
  EXPECT_EQ(repair_bare_tool_name(R"({"name" : abc, "x":{"name":"q"}, "name":d})"),
            R"({"name" : "abc", "x":{"name":"q"}, "name":"d"})");
  // Neither key has a value to quote: one has no colon and the other ends the text. The text must
  // come back unchanged and the loop must end.
  EXPECT_EQ(repair_bare_tool_name(R"("name" x "name":)"), R"("name" x "name":)");
}

// Under a tool choice that does not force a call, the whole-text fallback calls only tools the
// request declares, so prose quoting a JSON object with a "name" stays content.
TEST(ToolCallExtraction, WholeTextFallbackNeedsADeclaredTool) {
  const json::Value tools =
      json::parse(R"([{"type":"function","function":{"name":"get_weather"}}])");
  // Stands for a request without tools. The context still points at a value, but no name can be
  // found in it, so the fallback yields nothing under "auto".
  const json::Value none;
  // The quoted object parses as a call named Alice, so only the declared-tool check can reject it.
  const std::string prose = R"(A user record looks like {"name":"Alice","age":3}.)";
  const std::string real = R"({"name":"get_weather","arguments":{"city":"Paris"}})";
  const struct {
    const char* what;
    std::string text;
    const json::Value* tools;
    std::string mode, name;
    // Only the number of calls is compared; the other tests cover their contents.
    size_t want;
  } cases[] = {
      {"prose under auto", prose, &tools, "auto", "", 0},
      {"prose without declared tools", prose, &none, "auto", "", 0},
      {"declared tool under auto", real, &tools, "auto", "", 1},
      {"declared tool in XML form", "<function=get_weather>\n</function>", &tools, "auto", "", 1},
      {"undeclared XML call", "<function=rm_rf>\n</function>", &tools, "auto", "", 0},
      {"required keeps the fallback open", prose, &tools, "required", "", 1},
      {"a tagged block is always read", block(R"({"name":"Alice"})"), &tools, "auto", "", 1},
      {"an unclosed block is always read", kOpenS + R"({"name":"Alice"})", &tools, "auto", "", 1},
  };
  for (const auto& c : cases) {
    // The context keeps a pointer to the row's tools, which are declared outside the loop and
    // outlive it.
    const auto ctx = ToolCallContext::for_request(*c.tools, c.mode, c.name);
    EXPECT_EQ(extract_tool_calls(c.text, ctx).size(), c.want) << c.what;
  }
  // Without a request (the sampler's gate) every call counts.
  EXPECT_EQ(extract_tool_calls(prose).size(), 1u);
}

// Whitespace is trimmed only when a block was removed: "  no tags  " and text with just a closing
// tag keep their spaces. Spaces on both sides of a removed block remain, which gives "one  two"
// its double space.
TEST(ToolCallExtraction, StripBlocks) {
  const std::pair<std::string, std::string> cases[] = {
      {"  no tags  ", "  no tags  "},
      {"word " + block("x"), "word"},
      {"word " + kOpenS + "rest of it", "word"},
      {block("x"), ""},
      {"one " + block("a") + " two " + block("b"), "one  two"},
      {" a " + kCloseS + " b ", " a " + kCloseS + " b "},
      {"\t" + block("x") + "\n\n", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_tool_call_blocks(in), out) << in;
}

TEST(ToolCallExtraction, EnforceToolChoice) {
  const Calls calls{C(0, "a", "{}"), C(1, "b", "{}"), C(2, "a", "{}")};
  // "none" wins over a matching name.
  EXPECT_TRUE(enforce_tool_choice(calls, "none", "a").calls.empty());
  // The calls kept are call_0 and call_2: filtering does not renumber them. The name alone selects
  // them, as the function does not treat the mode "named" specially.
  EXPECT_EQ(enforce_tool_choice(calls, "named", "a").calls, (Calls{calls[0], calls[2]}));
  // Names are case-sensitive, so "A" matches neither of the calls named "a".
  EXPECT_TRUE(enforce_tool_choice(calls, "named", "A").calls.empty());
  // "required" with no calls gives an empty result rather than a failure.
  EXPECT_TRUE(enforce_tool_choice({}, "required", "").calls.empty());
  // The list is passed by value, so each check gets its own copy and `calls` stays intact for the
  // next one.
  EXPECT_EQ(enforce_tool_choice(calls, "auto", "").calls, calls);
  // An unknown mode without a name lets every call through, just like "auto".
  EXPECT_EQ(enforce_tool_choice(calls, "anything", "").calls, calls);
}

}  // namespace
}  // namespace quon
