// The Ollama client: flattened messages, request body, and the line parser over a recorded
// answer.
#include "vesk/provider/ollama_native.h"

#include <gtest/gtest.h>

#include "vesk/provider/sampling.h"
#include "vesk/provider/stream_test_util.h"

namespace vesk::provider {
namespace {

using json = nlohmann::json;
using testing::fixture;
using testing::parse_split;

// Checks the Ollama client without a server: the flattened messages and request body as exact JSON
// text, then the line parser. The parser is fed a recorded answer, whole and cut in two at each
// byte position, and the cut must not change the events. A table of short bodies covers the ways a
// stream can end. The sampling settings are shared state, so the body test sets them and puts them
// back.
TEST(OllamaBody, MessagesAndOptions) {
  // The Thinking block leaves no trace, and the last message vanishes whole because its only text
  // is empty. Three messages go in and two come out.
  std::vector<ApiMessage> conv = {
      ApiMessage{"assistant",
                 {ContentBlock::Thinking{"x", "s"},
                  ContentBlock::ToolUse{"c1", "read", json{{"path", "a b"}}}}},
      ApiMessage{"user",
                 {ContentBlock::ToolResult{"c1", "body", std::nullopt},
                  ContentBlock::ToolResult{"c2", "gone", true}, ContentBlock::Image{}}},
      ApiMessage{"user", {ContentBlock::Text{""}}},
  };
  // A system prompt of blanks is trimmed to nothing, so no system message is expected.
  json m = OllamaNativeProvider::render_messages("   ", conv);
  EXPECT_EQ(m.dump(),
            R"([{"content":"[tool_call read] {\"path\":\"a b\"}","role":"assistant"},)"
            R"({"content":"[tool_result c1] body\n[tool_error c2] gone\n[image]","role":"user"}])");
  sampling::set({.temperature = 0.7f, .top_p = 0.9f, .top_k = 40});
  json b =
      ollama_native::build_body("llama3.2", OllamaNativeProvider::render_messages(" sys ", {}));
  // The keys come out in alphabetical order because nlohmann's default object is a sorted map. The
  // float 0.7f is widened to double, which is why it prints as 0.699999988079071.
  EXPECT_EQ(
      b.dump(),
      R"({"keep_alive":"30m","messages":[{"content":"sys","role":"system"}],"model":"llama3.2",)"
      R"("options":{"temperature":0.699999988079071,"top_k":40,"top_p":0.8999999761581421},"stream":true})");
  // Puts default settings back so that later tests in this process do not see these values.
  sampling::set({});
}

const std::vector<std::string> kChatEvents = {
    "text(\"Hi there \")", "text(\"🙂 café\")", "text(\".\")",
    "usage(in=26, out=298, cache_read=0, cache_write=0, reasoning=0)", "done(stop)"};

TEST(OllamaStream, RecordedAnswerAtEveryByteBoundary) {
  std::string body = fixture("ollama_chat.ndjson");
  auto make = [] { return ollama_native::LineParser(); };
  EXPECT_EQ((parse_split<ollama_native::LineParser>(make, body, {})), kChatEvents);
  // Runs from 1 to size - 1, so both parts are non-empty. Some cuts fall inside the multi-byte
  // characters of the answer, where a parser that decoded partial lines would fail. `ASSERT_EQ`
  // stops at the first bad cut and prints it.
  for (std::size_t cut = 1; cut < body.size(); ++cut) {
    ASSERT_EQ((parse_split<ollama_native::LineParser>(make, body, {cut})), kChatEvents) << cut;
  }
}

TEST(OllamaStream, Endings) {
  auto parse = [](const std::string& body) {
    return parse_split<ollama_native::LineParser>([] { return ollama_native::LineParser(); }, body,
                                                  {});
  };
  // Ends in a line feed, so a case can append its own last line directly.
  const std::string text = "{\"message\":{\"content\":\"hi\"},\"done\":false}\n";
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> want;
  };
  // In the first case one count alone gives no usage event. In the malformed case the text after
  // "oops" is missing from the expected events, since the error closes the parser. The last two
  // error texts differ in prefix because one line ended in a line feed and the other was left
  // over.
  const Case cases[] = {
      {"done without counts", "{\"done\":true,\"eval_count\":3}\n", {"done(stop)"}},
      {"trailing line without line feed, not done",
       text + "{\"message\":{\"content\":\"!\"}}",
       {"text(\"hi\")", "text(\"!\")", "done(incomplete)"}},
      {"ended before completion",
       text + "\n",
       {"text(\"hi\")",
        "error(provider error: ollama stream ended before a completion was received)"}},
      {"malformed line",
       text + text + "oops\n" + text,
       {"text(\"hi\")", "text(\"hi\")",
        "error(provider error: failed to parse ollama stream chunk: "
        "[json.exception.parse_error.101] parse "
        "error at line 1, column 1: syntax error while parsing value - invalid literal; last read: "
        "'o')"}},
      {"wrong type",
       "{\"eval_count\":\"x\"}\n",
       {"error(provider error: failed to parse ollama stream chunk: invalid type: string \"x\", "
        "expected u64)"}},
      {"unreadable remainder",
       text + "{\"done\":",
       {"text(\"hi\")",
        "error(provider error: failed to parse trailing ollama chunk: "
        "[json.exception.parse_error.101] "
        "parse error at line 1, column 9: syntax error while parsing value - unexpected end of "
        "input; "
        "expected '[', '{', or a literal)"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.body), c.want) << c.name;
}

}  // namespace
}  // namespace vesk::provider
