// The chat-completions client: tool schema normalisation, request bodies, message rendering
// and the shared stream loop's parser over a recorded stream.
#include "vesk/provider/openai_compat.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "vesk/model_catalog/catalog.h"
#include "vesk/provider/mlx_render.h"
#include "vesk/provider/mlx_stream.h"
#include "vesk/provider/sampling.h"
#include "vesk/provider/stream_test_util.h"

namespace vesk::provider {
namespace {

using json = nlohmann::json;
using testing::fixture;
using testing::parse_split;

// Unsets the variable when the test leaves its scope, even if a failed ASSERT returns early, so
// later tests in the process find it unset. A value the variable had before the test is not
// brought back.
struct EnvGuard {
  explicit EnvGuard(const char* name) : name_(name) {}
  ~EnvGuard() { unsetenv(name_); }
  // Null means unset, so a table row can hold nullptr for the case without the variable.
  void set(const char* v) { v ? setenv(name_, v, 1) : unsetenv(name_); }
  // Only the pointer is kept, and the destructor still reads it; the callers pass string literals,
  // which live long enough.
  const char* name_;
};

// Wraps each schema as the parameters of a single function tool and compares the dumped result.
// The json type keeps object keys sorted, so the wanted strings list keys alphabetically, whatever
// their order in the input.
TEST(OpenAISchema, NormaliseAndInlineRefs) {
  struct Case {
    const char* schema;
    const char* want;  // the normalised schema, or the error
  };
  // An object schema without "properties" gains an empty one, but a null one that is present stays
  // null. A $ref into $defs is replaced by the definition and its sibling "description" is lost;
  // List shows that nested references are resolved too, also inside $defs itself. The same
  // "#/definitions/Item" reference is an error when the schema has $defs and passes unchanged when
  // it has none. Node refers to itself, so inlining it could never finish and is refused.
  const Case cases[] = {
      {R"({"type":"object"})", R"({"properties":{},"type":"object"})"},
      {R"({"type":"object","properties":null})", R"({"properties":null,"type":"object"})"},
      {R"({"type":"string"})", R"({"type":"string"})"},
      {R"({"type":"object","properties":{"a":{"$ref":"#/$defs/Item","description":"d"}},"$defs":{"Item":{"type":"string"}}})",
       R"({"$defs":{"Item":{"type":"string"}},"properties":{"a":{"type":"string"}},"type":"object"})"},
      {R"({"properties":{"a":{"$ref":"#/$defs/List"}},"$defs":{"Item":{"type":"string"},"List":{"type":"array","items":{"$ref":"#/$defs/Item"}}}})",
       R"({"$defs":{"Item":{"type":"string"},"List":{"items":{"type":"string"},"type":"array"}},"properties":{"a":{"items":{"type":"string"},"type":"array"}}})"},
      {R"({"properties":{"a":{"$ref":"#/$defs/Missing"}},"$defs":{}})",
       "provider error: unresolved $defs entry: Missing"},
      {R"({"properties":{"a":{"$ref":"#/definitions/Item"}},"$defs":{}})",
       "provider error: unsupported $ref target: #/definitions/Item"},
      {R"({"properties":{"a":{"$ref":"#/definitions/Item"}}})",
       R"({"properties":{"a":{"$ref":"#/definitions/Item"}}})"},
      {R"({"properties":{"a":{"$ref":"#/$defs/Node"}},"$defs":{"Node":{"properties":{"next":{"$ref":"#/$defs/Node"}}}}})",
       "provider error: recursive $defs entry: Node"},
  };
  for (const auto& c : cases) {
    json tools =
        json::array({{{"type", "function"},
                      {"function", {{"name", "t"}, {"parameters", json::parse(c.schema)}}}}});
    // Success and failure are folded into one string, so a single column of the table can hold
    // either a schema or an error text.
    auto r = openai_compat::validate_tools(tools);
    std::string got = r ? (*r)[0]["function"]["parameters"].dump() : r.error().display();
    EXPECT_EQ(got, c.want) << c.schema;
  }
}

// The body builder takes sampling, effort, output format and catalogue from process-wide state
// rather than from arguments. Tests here therefore set that state first and call body()
// afterwards.
class OpenAIBody : public ::testing::Test {
 protected:
  // Puts every setting these tests touch back to a known value, so the result does not depend on
  // the environment of the run or on an earlier test.
  void SetUp() override {
    sampling::set({});
    reasoning::set_effort("medium");
    output_format::set({});
    model_catalog::install({});
    for (auto* e : {"VESK_MLX_MAX_TOKENS", "VESK_THINK", "VESK_VISION_INPUT"}) unsetenv(e);
  }
  // The same reset runs afterwards, because the settings outlive the fixture and would reach other
  // tests in the process.
  void TearDown() override { SetUp(); }
  // The message list is always empty, which keeps the expected bodies down to the keys under test.
  json body(std::string_view model, json tools = json::array(), ToolChoice choice = {}) {
    return openai_compat::build_body(model, json::array(), std::move(tools), choice);
  }
};

TEST_F(OpenAIBody, LimitFromEnvironmentAndCatalogue) {
  // The two numbers are the context window and the output limit, so "capped" allows 8192 output
  // tokens and "zero" states a limit of 0.
  model_catalog::install({model_catalog::ModelEntry("", "capped", "x", std::nullopt, 32768, 8192,
                                                    true, false, false, false, false),
                          model_catalog::ModelEntry("", "zero", "x", std::nullopt, 0, 0, true,
                                                    false, false, false, false)});
  struct Case {
    const char* env;
    const char* model;
    std::uint64_t want;
  };
  // A well-formed environment value wins, and a leading plus is allowed: "+2048" gives 2048.
  // Trailing text, a minus, a lone plus and 4294967296, which is one more than 32 bits can hold,
  // are ignored and leave the default of 16384. Without the variable the catalogue decides, as in
  // 8192 for "capped", but a catalogue limit of 0 counts as no limit and also gives 16384.
  for (const Case& c : {Case{nullptr, "gpt-4o", 16384}, Case{"+2048", "gpt-4o", 2048},
                        Case{"2048x", "gpt-4o", 16384}, Case{"-5", "gpt-4o", 16384},
                        Case{"+", "gpt-4o", 16384}, Case{"4294967296", "gpt-4o", 16384},
                        Case{nullptr, "capped", 8192}, Case{nullptr, "zero", 16384}}) {
    c.env ? setenv("VESK_MLX_MAX_TOKENS", c.env, 1) : unsetenv("VESK_MLX_MAX_TOKENS");
    EXPECT_EQ(body(c.model)["max_tokens"], c.want) << (c.env ? c.env : "unset") << " " << c.model;
  }
}

TEST_F(OpenAIBody, KeysSamplingAndDialects) {
  sampling::set({.temperature = 1.3f, .top_p = 0.5f, .presence_penalty = 0.25f});
  json b = body("gpt-4o");
  // Comparing the whole dump also proves which keys are absent: with no tools there is neither
  // "tools" nor "tool_choice". The temperature is a float widened to double, so 1.3f prints as
  // 1.2999999523162842 and the expected text must be built the same way; 0.5 and 0.25 are exact in
  // binary and can be written out.
  EXPECT_EQ(b.dump(),
            "{\"max_tokens\":16384,\"messages\":[],\"model\":\"gpt-4o\",\"presence_penalty\":0.25,"
            "\"stream\":true,\"stream_options\":{\"include_usage\":true},\"temperature\":" +
                json(static_cast<double>(1.3f)).dump() + ",\"top_p\":0.5}");
  json tools = mlx_render::tools_json(std::vector<ToolDef>{
      {"read", "Read", json::parse(R"({"type":"object"})")}, {"ls", "List", json::object()}});
  // Naming a tool gives the object form of "tool_choice", while Required below gives a plain
  // string.
  b = body("gpt-4o", tools, {ToolChoice::Tool{"read"}});
  EXPECT_EQ(
      b["tools"][0].dump(),
      R"({"function":{"description":"Read","name":"read","parameters":{"type":"object"}},"type":"function"})");
  EXPECT_EQ(b["tools"][1]["function"]["name"], "ls");
  EXPECT_EQ(b["tool_choice"].dump(), R"({"function":{"name":"read"},"type":"function"})");
  EXPECT_EQ(body("gpt-4o", tools, {ToolChoice::Required{}})["tool_choice"], "required");

  // The format is process-wide, so it applies to each body built from here on until it is replaced
  // or the fixture resets it.
  output_format::set({OutputFormat::Schema{json::parse(R"({"type":"object"})")}});
  EXPECT_EQ(
      body("gpt-4o")["response_format"].dump(),
      R"({"json_schema":{"name":"response","schema":{"type":"object"},"strict":true},"type":"json_schema"})");
  output_format::set({OutputFormat::Json{}});
  EXPECT_EQ(body("gpt-4o")["response_format"].dump(), R"({"type":"json_object"})");

  // Only the exact texts "1" and "0" switch thinking on or off. With "true" or "11" the
  // chat_template_kwargs key is left out altogether, which the loop sees as a null default and
  // maps to "".
  for (auto [v, want] : {std::pair{"1", "{\"enable_thinking\":true}"},
                         {"0", "{\"enable_thinking\":false}"},
                         {"true", ""},
                         {"11", ""}}) {
    setenv("VESK_THINK", v, 1);
    json k = body("gpt-4o").value("chat_template_kwargs", json());
    EXPECT_EQ(k.is_null() ? "" : k.dump(), want) << v;
  }
}

TEST_F(OpenAIBody, ReasoningModels) {
  // Both values are set on purpose: their absence from a body then shows that they were dropped
  // for the model, not that they were never given.
  sampling::set({.temperature = 0.2f, .top_p = 0.9f});
  struct Case {
    const char* model;
    const char* effort;
    const char* want;  // "" when absent
  };
  // Efforts above "high" are lowered to it, as with "xhigh" and "max". "none" and "High" send no
  // effort, so the effort text is case-sensitive, whereas the model name is not: "GPT-5.1" is
  // recognised. A valid effort is still left out for gpt-4o, which is not a reasoning model.
  const Case cases[] = {{"o3-mini", "xhigh", "high"}, {"o3-mini", "none", ""},
                        {"o3-mini", "High", ""},      {"GPT-5.1", "low", "low"},
                        {"o1", "max", "high"},        {"gpt-4o", "high", ""}};
  for (const auto& c : cases) {
    reasoning::set_effort(c.effort);
    json b = body(c.model);
    EXPECT_EQ(b.value("reasoning_effort", ""), c.want) << c.model << " " << c.effort;
    // The classifier's answer is the expectation for the four checks below, so they test that the
    // body builder agrees with it on each model.
    bool reasoning = openai_compat::is_reasoning_model(c.model);
    // Reasoning models take max_completion_tokens and no temperature or top_p.
    EXPECT_EQ(b.contains("max_completion_tokens"), reasoning) << c.model;
    EXPECT_EQ(b.contains("max_tokens"), !reasoning) << c.model;
    EXPECT_EQ(b.contains("temperature"), !reasoning) << c.model;
    EXPECT_EQ(b.contains("top_p"), !reasoning) << c.model;
  }
  // The letter alone is not enough to count as one of the "o" models.
  EXPECT_FALSE(openai_compat::is_reasoning_model("o"));
}

TEST(OpenAIClient, HeaderAndTimeoutSettings) {
  // An empty key still yields a header, with the trailing space kept. A tab inside the key is
  // allowed, but a newline or the DEL character 0x7f makes the result empty, since such bytes are
  // not valid in a header value.
  EXPECT_EQ(openai_compat::bearer_header(""), "Bearer ");
  EXPECT_EQ(openai_compat::bearer_header("sk-1\t2"), "Bearer sk-1\t2");
  EXPECT_EQ(openai_compat::bearer_header("sk-1\n"), std::nullopt);
  EXPECT_EQ(openai_compat::bearer_header("sk\x7f"), std::nullopt);
  EnvGuard env("VESK_HTTP_TIMEOUT_SECS");
  // Whole non-negative numbers are taken as seconds, including "+7" and 0. Text, a negative number
  // and a value too large for 64 bits all fall back to 3600. The pair type is spelled out because
  // nullptr alone would not deduce as const char*.
  for (auto [v, want] : {std::pair<const char*, long>{nullptr, 3600},
                         {"abc", 3600},
                         {"120", 120},
                         {"+7", 7},
                         {"0", 0},
                         {"-1", 3600},
                         {"99999999999999999999", 3600}}) {
    env.set(v);
    EXPECT_EQ(openai_compat::request_timeout().count(), want) << (v ? v : "unset");
  }
}

// Renders one conversation that holds every block kind under test and checks the messages one by
// one, first with images allowed and then without.
TEST(ChatRender, MessageForms) {
  std::vector<ApiMessage> conv;
  conv.push_back(ApiMessage::user_text("look"));
  conv.back().content.emplace_back(ContentBlock::Image{{"base64", "image/png", "AAA"}});
  // The thinking block must not appear in the output, and the two text blocks are joined with a
  // newline into "a\nb".
  ApiMessage call{
      "assistant",
      {ContentBlock::Thinking{"hidden", "sig"}, ContentBlock::Text{"a"}, ContentBlock::Text{"b"},
       ContentBlock::ToolUse{"c1", "read", json{{"path", "x"}}}}};
  conv.push_back(call);
  // One user message with two results becomes two "tool" messages, each tied to its call by id. An
  // absent error flag reads as status=ok. The second result carries an image inside its JSON text,
  // which has to be taken out of the tool message.
  conv.push_back(ApiMessage{
      "user",
      {ContentBlock::ToolResult{"c1", "fine", std::nullopt},
       ContentBlock::ToolResult{"c2", R"({"image_url":"data:image/png;base64,BB","w":1})", true}}});
  conv.push_back(ApiMessage{"developer", {ContentBlock::Text{"rule"}}});
  conv.push_back(ApiMessage{"user", {ContentBlock::Text{""}}});

  // Five messages become seven: the system prompt is added in front, the results split in two, the
  // image from the second result gets its own user message, and the empty user text at the end
  // disappears. The prompt is trimmed to "sys".
  json inline_out = mlx_render::render_messages("  sys  ", conv, true);
  // A wrong size must stop the test here, because the checks below index up to 6.
  ASSERT_EQ(inline_out.size(), 7u) << inline_out.dump(1);
  EXPECT_EQ(inline_out[0].dump(), R"({"content":"sys","role":"system"})");
  EXPECT_EQ(
      inline_out[1].dump(),
      R"({"content":[{"text":"look","type":"text"},{"image_url":{"detail":"high","url":"data:image/png;base64,AAA"},"type":"image_url"}],"role":"user"})");
  // The arguments are a string holding JSON, not a nested object, hence the escaped quotes.
  EXPECT_EQ(
      inline_out[2].dump(),
      R"({"content":"a\nb","role":"assistant","tool_calls":[{"function":{"arguments":"{\"path\":\"x\"}","name":"read"},"id":"c1","type":"function"}]})");
  EXPECT_EQ(inline_out[3].dump(),
            R"({"content":"[status=ok]\nfine","role":"tool","tool_call_id":"c1"})");
  EXPECT_EQ(inline_out[4].dump(),
            R"({"content":"[status=error]\n{\"w\":1}","role":"tool","tool_call_id":"c2"})");
  // The extracted image comes after both tool messages rather than between them, so the results
  // stay directly behind the assistant message that made the calls.
  EXPECT_EQ(inline_out[5]["role"], "user");
  EXPECT_EQ(inline_out[5]["content"][1]["image_url"]["url"], "data:image/png;base64,BB");
  // The "developer" role is sent as "system".
  EXPECT_EQ(inline_out[6].dump(), R"({"content":"rule","role":"system"})");

  // An empty system prompt adds no message, so the user message is now first. With images off its
  // image is dropped and the content is a plain string instead of a list of parts.
  json plain = mlx_render::render_messages("", conv, false);
  EXPECT_EQ(plain[0].dump(), R"({"content":"look","role":"user"})");
}

TEST(ChatRender, VisionDecision) {
  EnvGuard env("VESK_VISION_INPUT");
  // The variable overrides the model's flag in both directions, and the flag decides when the
  // variable is unset. The spelling matters: "On" turns vision on, but "on" does not.
  for (auto [v, flag, want] : {std::tuple<const char*, bool, bool>{nullptr, true, true},
                               {nullptr, false, false},
                               {"On", false, true},
                               {"Off", true, false},
                               {"on", false, false}}) {
    env.set(v);
    EXPECT_EQ(mlx_render::resolve_vision_decision(flag), want) << (v ? v : "unset");
  }
}

// The text and the tool arguments hold characters of two and four UTF-8 bytes, so some of the cuts
// made below fall inside a character.
const std::vector<std::string> kChatToolRound = {
    "thinking(\"Check the notes file.\")",
    "text(\"Reading it now \")",
    "text(\"🙂 café.\")",
    "tool_call(call_DdmO9pD3xa9XTPNJ32zg2hcA, read, {\"limit\":40,\"path\":\"notes/café "
    "🙂.md\"})",
    "usage(in=12, out=5, cache_read=4, cache_write=0, reasoning=2)",
    "done(tool_calls)",
};

TEST(ChatStream, RecordedToolRoundAtEveryByteBoundary) {
  std::string body = fixture("chat_tool_round.sse");
  // A factory is passed instead of a parser because a parser carries state from one chunk to the
  // next, and each run needs a new one.
  auto make = [] { return mlx_stream::ChunkParser(); };
  EXPECT_EQ((parse_split<mlx_stream::ChunkParser>(make, body, {})), kChatToolRound);
  // Starts at 1 and stops before the size so that both pieces are non-empty. The cuts fall inside
  // lines, JSON tokens and characters, and none may change the events. ASSERT ends the loop at the
  // first bad position instead of reporting each later one.
  for (std::size_t cut = 1; cut < body.size(); ++cut) {
    ASSERT_EQ((parse_split<mlx_stream::ChunkParser>(make, body, {cut})), kChatToolRound) << cut;
  }
}

TEST(ChatStream, Endings) {
  auto parse = [](const std::string& body) {
    return parse_split<mlx_stream::ChunkParser>([] { return mlx_stream::ChunkParser(); }, body, {});
  };
  // A single text event without any ending; the cases add their own ending to it.
  const std::string text = "data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\n\n";
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> want;
  };
  // Either a done marker or a finish reason completes the stream, and the reason is reported when
  // there is one. The marker needs no space after the colon, and the finish line counts even
  // without the blank line that closes an event. Without completion the error tells three
  // situations apart: a plain cut, a count of unparsable events, here 2, and a stream with no
  // events, since ": ping" is only an SSE comment.
  const Case cases[] = {
      {"done marker", text + "data:[DONE]\n\n", {"text(\"hi\")", "done(stop)"}},
      {"finish reason without done marker",
       text + "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"length\"}]}\n",
       {"text(\"hi\")", "done(length)"}},
      {"cut connection",
       text,
       {"text(\"hi\")", "error(provider error: SSE stream ended without a completion frame)"}},
      {"malformed",
       text + "data: {oops\n\ndata: nope\n\n",
       {"text(\"hi\")",
        "error(provider error: SSE stream ended after 2 malformed event(s) without a completion "
        "frame)"}},
      {"empty",
       ": ping\n\n",
       {"error(provider error: SSE stream ended with no events (empty response))"}},
      {"nothing after done is read", "data: [DONE]\n\n" + text, {"done(stop)"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.body), c.want) << c.name;
}

}  // namespace
}  // namespace vesk::provider
