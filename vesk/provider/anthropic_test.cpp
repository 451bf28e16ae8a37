// The Messages API client: request bodies under the request settings, and the stream parser
// over recorded streams, whole and cut at every byte.
#include "vesk/provider/anthropic.h"

#include <gtest/gtest.h>

#include "vesk/model_catalog/catalog.h"
#include "vesk/provider/request_settings.h"
#include "vesk/provider/sampling.h"
#include "vesk/provider/stream_test_util.h"

namespace vesk::provider {
namespace {

using json = nlohmann::json;
using testing::describe_items;
using testing::fixture;
using testing::parse_split;

// Every test starts from the process defaults of the settings it touches.
class AnthropicBody : public ::testing::Test {
 protected:
  // The settings live outside the fixture, so they are reset before each test and, through
  // TearDown, after it as well. That keeps one test's choices from reaching the next.
  void SetUp() override {
    tool_choice::set({});
    output_format::set({});
    sampling::set({});
    reasoning::set_effort("medium");
    model_catalog::install({});
  }
  void TearDown() override { SetUp(); }
  std::vector<ToolDef> tools() {
    return {{"read", "Read a file",
             json::parse(R"({"type":"object","properties":{"path":{"type":"string"}}})")}};
  }
};

// Compares the whole dump, which works because nlohmann::json sorts object keys. The model is not
// a thinking model, so the sampling keys appear despite effort "medium", and the empty tool list
// means no tool_choice.
TEST_F(AnthropicBody, KeysAndDefaults) {
  sampling::set({.temperature = 0.2f, .top_p = 0.9f, .top_k = 40});
  json b = anthropic::build_body("claude-3-5-sonnet", "", {}, {}, std::nullopt);
  // The expected numbers are widened from the same floats, since 0.2f as a double does not print
  // as 0.2.
  EXPECT_EQ(b.dump(),
            "{\"max_tokens\":8192,\"messages\":[],\"model\":\"claude-3-5-sonnet\",\"stream\":true,"
            "\"system\":\"\",\"temperature\":" +
                json(static_cast<double>(0.2f)).dump() + ",\"tools\":[],\"top_k\":40,\"top_p\":" +
                json(static_cast<double>(0.9f)).dump() + "}");
  // Sets a temperature above the API's range to see it lowered to 1.0. The asked limit of 1000
  // passes unchanged because no catalogue entry caps it.
  sampling::set({.temperature = 1.3f});
  b = anthropic::build_body("claude-3-5-sonnet", "sys", {}, tools(), 1000);
  EXPECT_EQ(b["temperature"], 1.0);
  EXPECT_EQ(b["max_tokens"], 1000);
  EXPECT_EQ(b["tool_choice"], json::parse(R"({"type":"auto"})"));
  EXPECT_EQ(
      b["tools"][0].dump(),
      R"({"description":"Read a file","input_schema":{"properties":{"path":{"type":"string"}},"type":"object"},"name":"read"})");
}

TEST_F(AnthropicBody, CatalogueCapsTheLimit) {
  // One entry caps output at 4096. The other has a limit of 0, which must act as no cap and not as
  // a cap of zero.
  model_catalog::install({model_catalog::ModelEntry("", "capped", "anthropic", std::nullopt, 200000,
                                                    4096, true, false, false, false, false),
                          model_catalog::ModelEntry("", "free", "anthropic", std::nullopt, 0, 0,
                                                    true, false, false, false, false)});
  struct Case {
    const char* model;
    std::optional<std::uint32_t> asked;
    std::uint64_t want;
  };
  // Asking "capped" for 10000 gives 4096, while 1000 is already below the cap and stays. A model
  // absent from the catalogue with no asked limit gets the default of 8192.
  for (const Case& c : {Case{"capped", 10000, 4096}, Case{"capped", 1000, 1000},
                        Case{"free", 50000, 50000}, Case{"unknown", std::nullopt, 8192}}) {
    EXPECT_EQ(anthropic::build_body(c.model, "", {}, {}, c.asked)["max_tokens"], c.want) << c.model;
  }
}

TEST_F(AnthropicBody, ThinkingBudgetTable) {
  // Two small caps exercise the fitting in apply_thinking: 20000 shrinks the budget, and 2000 is
  // too low for any thinking.
  model_catalog::install(
      {model_catalog::ModelEntry("", "claude-opus-4-1", "anthropic", std::nullopt, 200000, 20000,
                                 true, false, false, false, false),
       model_catalog::ModelEntry("", "claude-sonnet-4-small", "anthropic", std::nullopt, 0, 2000,
                                 true, false, false, false, false)});
  struct Case {
    const char* model;
    const char* effort;
    std::optional<std::uint64_t> budget;  // none: thinking off
    std::uint64_t max_tokens;
  };
  // Uncapped rows add 8192 to the budget, as in 8000 + 8192 = 16192. For the cap of 2000, half is
  // reserved and the remaining 1000 is under the minimum of 1024, so build_body's own limit,
  // min(8192, 2000) = 2000, stays. The last rows turn thinking off by model name or by an effort
  // without a budget, among them "High" with its capital letter.
  const Case cases[] = {
      {"Claude-Sonnet-4-5", "high", 16000, 24192},
      {"claude-3-7-sonnet", "low", 2000, 10192},
      {"claude-4-x", "medium", 8000, 16192},
      {"claude-sonnet-4-5", "xhigh", 32000, 40192},
      // A capped limit keeps the budget below max_tokens and leaves the answer its share.
      {"claude-opus-4-1", "max", 11808, 20000},
      // Too small a limit for the API's minimum budget: no thinking at all.
      {"claude-sonnet-4-small", "high", std::nullopt, 2000},
      {"claude-3-5-sonnet", "high", std::nullopt, 8192},
      {"claude-sonnet-4-5", "none", std::nullopt, 8192},
      {"claude-sonnet-4-5", "High", std::nullopt, 8192},
      {"claude-sonnet-4-5", "", std::nullopt, 8192},
  };
  for (const auto& c : cases) {
    // Has to precede build_body, which reads the effort from the settings and not from an
    // argument.
    reasoning::set_effort(c.effort);
    json b = anthropic::build_body(c.model, "", {}, tools(), std::nullopt);
    SCOPED_TRACE(std::string(c.model) + " / " + c.effort);
    EXPECT_EQ(b["max_tokens"], c.max_tokens);
    if (c.budget) {
      EXPECT_EQ(b["thinking"], json({{"budget_tokens", *c.budget}, {"type", "enabled"}}));
      // Checks the table itself against the API's rule that the budget stays below max_tokens.
      EXPECT_LT(*c.budget, c.max_tokens);
      // Sampling keys and thinking exclude each other, so each branch checks both sides.
      EXPECT_FALSE(b.contains("temperature") || b.contains("top_p") || b.contains("top_k"));
    } else {
      EXPECT_FALSE(b.contains("thinking"));
      EXPECT_TRUE(b.contains("temperature"));
    }
  }
}

TEST_F(AnthropicBody, ToolChoiceDialectAndThinking) {
  struct Case {
    ToolChoice choice;
    const char* effort;
    const char* want;
  };
  // The effort switches thinking: "high" turns it on and "" turns it off for the same model.
  // Required and Tool become auto under thinking and keep their own form without it, while None
  // holds even with thinking on.
  const Case cases[] = {
      {{ToolChoice::Required{}}, "high", R"({"type":"auto"})"},
      {{ToolChoice::Required{}}, "", R"({"type":"any"})"},
      {{ToolChoice::Tool{"read"}}, "high", R"({"type":"auto"})"},
      {{ToolChoice::Tool{"read"}}, "", R"({"name":"read","type":"tool"})"},
      {{ToolChoice::None{}}, "high", R"({"type":"none"})"},
  };
  for (const auto& c : cases) {
    tool_choice::set(c.choice);
    reasoning::set_effort(c.effort);
    json b = anthropic::build_body("claude-sonnet-4-5", "", {}, tools(), std::nullopt);
    EXPECT_EQ(b["tool_choice"].dump(), c.want);
  }
  // Even a forced choice must leave no key behind when the request has no tools.
  tool_choice::set({ToolChoice::Required{}});
  EXPECT_FALSE(
      anthropic::build_body("claude-sonnet-4-5", "", {}, {}, std::nullopt).contains("tool_choice"));
}

// The thinking block goes in first on purpose: last_tool_round_lacks_thinking looks only at the
// front block of the message that made the calls.
ApiMessage assistant_call(bool with_thinking) {
  ApiMessage m{"assistant", {}};
  if (with_thinking) m.content.emplace_back(ContentBlock::Thinking{"plan", "sig"});
  m.content.emplace_back(ContentBlock::Text{"Reading."});
  m.content.emplace_back(ContentBlock::ToolUse{"t1", "read", json{{"path", "a"}}});
  return m;
}

TEST_F(AnthropicBody, ThinkingBlocksTravelBackOnlyWithThinkingOn) {
  reasoning::set_effort("high");
  ApiMessage result{"user", {ContentBlock::ToolResult{"t1", "text", std::nullopt}}};
  // The conversation ends in an open tool round: question, call, result. This is the shape in
  // which the missing thinking block matters.
  std::vector<ApiMessage> conv = {ApiMessage::user_text("go"), assistant_call(true), result};
  json b = anthropic::build_body("claude-sonnet-4-5", "", conv, tools(), std::nullopt);
  ASSERT_TRUE(b.contains("thinking"));
  // The block has to travel back with its signature as well as its text, and still in first place.
  EXPECT_EQ(b["messages"][1]["content"][0].dump(),
            R"({"signature":"sig","thinking":"plan","type":"thinking"})");

  // Thinking off: the signed block stays home.
  b = anthropic::build_body("claude-3-5-sonnet", "", conv, tools(), std::nullopt);
  // With the thinking block filtered out, the text block moves up to index 0. The message itself
  // stays, since it still has content.
  EXPECT_EQ(b["messages"][1]["content"][0]["type"], "text");

  // A tool round whose assistant message has no thinking block (an old session): thinking is
  // left off for the request rather than have the API refuse it.
  conv[1] = assistant_call(false);
  b = anthropic::build_body("claude-sonnet-4-5", "", conv, tools(), std::nullopt);
  EXPECT_FALSE(b.contains("thinking"));
  // The sampling keys return because thinking is off for this request, although model and effort
  // would allow it.
  EXPECT_TRUE(b.contains("temperature"));
  // Once the tool round is answered in plain text, thinking comes back.
  conv.push_back(ApiMessage{"assistant", {ContentBlock::Text{"done"}}});
  conv.push_back(ApiMessage::user_text("next"));
  // The latest assistant message is now the plain "done", so the check stops there and never
  // reaches the older call without thinking at index 1.
  EXPECT_TRUE(anthropic::build_body("claude-sonnet-4-5", "", conv, tools(), std::nullopt)
                  .contains("thinking"));
}

TEST_F(AnthropicBody, JsonOutputPrefillsTheAnswer) {
  std::vector<ApiMessage> conv = {ApiMessage::user_text("give json")};
  json plain = anthropic::build_body("m", "", conv, {}, std::nullopt);
  // In text format the conversation goes out as it is, with nothing appended, and the last message
  // is the user's, so prefill_of finds nothing.
  EXPECT_EQ(plain["messages"], to_json(std::span<const ApiMessage>(conv)));
  EXPECT_EQ(anthropic::prefill_of(plain), "");
  // Both formats that are not text get the same "{" prefill; the schema does not change it.
  for (auto f :
       {OutputFormat{OutputFormat::Json{}}, OutputFormat{OutputFormat::Schema{json::object()}}}) {
    output_format::set(f);
    json b = anthropic::build_body("m", "", conv, {}, std::nullopt);
    EXPECT_EQ(b["messages"].back().dump(), R"({"content":"{","role":"assistant"})");
    // build_body and prefill_of have to agree, because the client hands this string to the parser,
    // which puts it back in front of the answer.
    EXPECT_EQ(anthropic::prefill_of(b), "{");
  }
}

// The thinking block's 46 bytes are the two deltas joined: 26 for the first, with its trailing
// space, and 20 for the second. The tool call appears once, with its fragments already merged, and
// usage comes right before done.
const std::vector<std::string> kToolRoundEvents = {
    "thinking(\"The user wants the notes; \")",
    "thinking(\"read the file first.\")",
    "thinking_block(46 bytes, signature 53 bytes)",
    "text(\"Reading it now \")",
    "text(\"🙂 café.\")",
    "tool_call(toolu_01T1x1fJ34qAmk2tNTrN7Up6, read, {\"limit\":40,\"path\":\"notes/café "
    "🙂.md\"})",
    "usage(in=12, out=5, cache_read=100, cache_write=0, reasoning=0)",
    "done(tool_use)",
};

// Network reads can end anywhere, so the events must not depend on where the body is cut. The
// uncut run comes first and shows whether the expected list itself holds.
TEST(AnthropicSse, RecordedToolRoundAtEveryByteBoundary) {
  std::string body = fixture("anthropic_tool_round.sse");
  // Each run needs a new parser, since one that has finished ignores further bytes.
  auto make = [] { return anthropic::SseParser(); };
  EXPECT_EQ((parse_split<anthropic::SseParser>(make, body, {})), kToolRoundEvents);
  // Cuts run from 1 to size - 1, so both pieces have at least one byte. ASSERT stops at the first
  // bad cut instead of repeating the same failure for every later one.
  for (std::size_t cut = 1; cut < body.size(); ++cut) {
    ASSERT_EQ((parse_split<anthropic::SseParser>(make, body, {cut})), kToolRoundEvents)
        << "cut at " << cut;
  }
  // Many small reads at once: 1..7-byte pieces.
  std::vector<std::size_t> cuts;
  // The step cycles through 1 to 7, so the cuts fall at 1, 3, 6, 10, 15, 21, 28, 29 and so on, and
  // a single line is spread over many reads.
  for (std::size_t at = 0, step = 1; at + step < body.size(); at += step, step = step % 7 + 1) {
    cuts.push_back(at + step);
  }
  EXPECT_EQ((parse_split<anthropic::SseParser>(make, body, cuts)), kToolRoundEvents);
}

// Feeds the body in one piece, for cases where the content matters and not the cuts.
std::vector<std::string> parse(const std::string& body, std::string prefill = {}) {
  return parse_split<anthropic::SseParser>([&] { return anthropic::SseParser(prefill); }, body, {});
}

// The blank line at the end completes the frame; without it the reader would hold the data back
// until the flush in finish().
std::string frame(const std::string& event, const std::string& data) {
  return "event: " + event + "\ndata: " + data + "\n\n";
}

TEST(AnthropicSse, EdgeCases) {
  // Gives only two of the four counts, so the others have to come out as 0.
  const std::string start = frame(
      "message_start",
      R"({"type":"message_start","message":{"id":"m","usage":{"input_tokens":12,"cache_read_input_tokens":100}}})");
  const std::string text = frame(
      "content_block_delta",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"hi"}})");
  // Ends the answer with a null stop_reason and no usage, which makes the parser fall back to
  // "end_turn" and keep the counts it has.
  const std::string end_turn =
      frame("message_delta", R"({"type":"message_delta","delta":{"stop_reason":null}})");
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> want;
  };
  // Many frames use the event name "x" to show that the payload's own type decides. The fragment
  // sent to index 5 must not reach the call at index 1, which therefore ends with {}. The thinking
  // block without a signature never opens, so its delta is shown but no thinking_block follows.
  // Bodies without message_delta show the endings chosen by finish(): done after message_stop,
  // otherwise an error. Text placed after an error or a message_delta must not appear.
  const Case cases[] = {
      {"no usage in message_delta keeps message_start's",
       start + text + end_turn,
       {"text(\"hi\")", "usage(in=12, out=0, cache_read=100, cache_write=0, reasoning=0)",
        "done(end_turn)"}},
      {"tool block without input fragments",
       frame(
           "x",
           R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"a","name":"n"}})") +
           frame(
               "x",
               R"({"type":"content_block_delta","index":5,"delta":{"type":"input_json_delta","partial_json":"{"}})") +
           frame("x", R"({"type":"content_block_stop","index":1})") + end_turn,
       {"tool_call(a, n, {})", "usage(in=0, out=0, cache_read=0, cache_write=0, reasoning=0)",
        "done(end_turn)"}},
      {"thinking start without signature is malformed, deltas still flow",
       frame("x",
             R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking"}})") +
           frame(
               "x",
               R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"t"}})") +
           frame(
               "x",
               R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"s"}})") +
           frame(
               "x",
               R"({"type":"content_block_start","index":1,"content_block":{"type":"redacted_thinking","data":"x"}})") +
           frame("message_stop", R"({"type":"message_stop"})"),
       {"thinking(\"t\")", "done(end_turn)"}},
      {"malformed and no completion",
       text + "data: {not json\n\n",
       {"text(\"hi\")",
        "error(provider error: SSE stream ended after 1 malformed event(s) without a completion "
        "frame)"}},
      {"unknown payload type then message_stop",
       frame("x", R"({"type":"surprise"})") + frame("message_stop", "{}"),
       {"done(end_turn)"}},
      {"cut connection is an error",
       start + text,
       {"text(\"hi\")", "error(provider error: SSE stream ended without a completion frame)"}},
      {"vendor error event",
       text +
           frame("error",
                 R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})") +
           text,
       {"text(\"hi\")", "error(provider error: Overloaded)"}},
      {"data before event, CRLF lines, comments",
       ": keep-alive\r\ndata: " +
           std::string(R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"}})") +
           "\r\nevent: message_delta\r\n\r\n",
       {"usage(in=0, out=0, cache_read=0, cache_write=0, reasoning=0)", "done(max_tokens)"}},
      {"nothing after message_delta is read",
       end_turn + text,
       {"usage(in=0, out=0, cache_read=0, cache_write=0, reasoning=0)", "done(end_turn)"}},
  };
  // EXPECT lets the remaining cases run after a failure, and the name tells which one broke.
  for (const auto& c : cases) EXPECT_EQ(parse(c.body), c.want) << c.name;

  // JSON output: the prefilled "{" leads the answer text.
  EXPECT_EQ(parse(text + end_turn, "{")[0], "text(\"{hi\")");
}

}  // namespace
}  // namespace vesk::provider
