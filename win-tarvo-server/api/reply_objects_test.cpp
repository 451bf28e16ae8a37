// Exact texts of the reply objects and stream events.
#include "win-tarvo-server/api/reply_objects.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quon {
namespace {

// Compares the generated JSON and events with literal text, byte for byte, so a change in member
// order, spacing or number form fails here. The event tests share kHead as input and kPre as the
// expected beginning, and each appends only what follows the opening of "choices". The model name
// contains quotes so that the shared beginning also exercises escaping.
const ChunkHead kHead{"chatcmpl-1", 1700000000, "org/model \"q\""};
// Written out by hand rather than derived from kHead, so the two must be changed together. It ends
// just after the opening bracket, which lets the usage test continue with "]".
const std::string kPre =
    R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,"model":"org/model \"q\"","choices":[)";

TEST(ReplyObjects, UsageMembersAppearOnlyWhenCounted) {
  Usage u;
  u.prompt_tokens = 12;
  u.completion_tokens = 5;
  EXPECT_EQ(usage_json(u), R"({"prompt_tokens":12,"completion_tokens":5,"total_tokens":17})");
  u.reasoning_tokens = 3;
  EXPECT_EQ(usage_json(u), R"({"prompt_tokens":12,"completion_tokens":5,"total_tokens":17,)"
                           R"("completion_tokens_details":{"reasoning_tokens":3}})");
  // Back to zero, so the next expectation also shows that the reasoning member disappears while
  // the cached one appears.
  u.reasoning_tokens = 0;
  u.cached_tokens = 8;
  // The leading true marks the telemetry as filled, without which usage_json leaves "cache" out.
  u.cache = {true, 2, 1, "gpu", 4096, 512};
  EXPECT_EQ(
      usage_json(u),
      R"({"prompt_tokens":12,"completion_tokens":5,"total_tokens":17,)"
      R"("prompt_tokens_details":{"cached_tokens":8},"cache":{"hit_chunks":2,"miss_chunks":1,)"
      R"("tier":"gpu","bytes":4096,"prefill_tokens_skipped":512}})");
}

TEST(ReplyObjects, LogprobNumbersAreShortestRoundTrip) {
  EXPECT_EQ(logprob_number(0.0f), "0");
  EXPECT_EQ(logprob_number(-0.5f), "-0.5");
  // The exponent form is one character shorter here; for -1234567 below, the plain form is
  // shorter.
  EXPECT_EQ(logprob_number(-0.0001f), "-1e-04");
  EXPECT_EQ(logprob_number(-12.25f), "-12.25");
  EXPECT_EQ(logprob_number(-0.1f), "-0.1");
  EXPECT_EQ(logprob_number(-1234567.0f), "-1234567");
  EXPECT_EQ(logprob_number(-std::numeric_limits<float>::infinity()), "-9999");
  // NaN fails the comparison with zero, so it takes the same branch as negative infinity.
  EXPECT_EQ(logprob_number(std::nanf("")), "-9999");
}

TEST(ReplyObjects, TokensAndTheirBytes) {
  EXPECT_EQ(bytes_json(""), "[]");
  // Two characters but three bytes: 'h' is 104 and the accented letter is C3 A9, or 195 and 169.
  EXPECT_EQ(bytes_json("h\xC3\xA9"), "[104,195,169]");
  EXPECT_EQ(entry_json("\n", -0.5f), R"({"token":"\n","logprob":-0.5,"bytes":[10]})");
  // Half a character: the text is kept decodable, the bytes stay exact.
  EXPECT_EQ(entry_json("\xC3", -1.0f),
            "{\"token\":\"\xEF\xBF\xBD\",\"logprob\":-1,\"bytes\":[195]}");
  EXPECT_EQ(logprobs_content_json({}), R"({"content":[]})");
  TokenLogprobInfo info{"a", -0.25f, {{"b", -2.0f}}};
  // The alternative "b" is written without a "top_logprobs" member of its own.
  EXPECT_EQ(logprobs_content_json({info}),
            R"({"content":[{"token":"a","logprob":-0.25,"bytes":[97],"top_logprobs":[)"
            R"({"token":"b","logprob":-2,"bytes":[98]}]}]})");
}

TEST(ReplyObjects, ToolCallsArray) {
  EXPECT_EQ(message_tool_calls_json({}), "[]");
  // The arguments must arrive as an escaped string, not as a nested object.
  EXPECT_EQ(
      message_tool_calls_json({{"call_0", "get", R"({"a":"b"})"}, {"call_1", "put", "{}"}}),
      R"([{"index":0,"id":"call_0","type":"function","function":{"name":"get","arguments":"{\"a\":\"b\"}"}},)"
      R"({"index":1,"id":"call_1","type":"function","function":{"name":"put","arguments":"{}"}}])");
}

TEST(ReplyObjects, EventsCarryTheStreamIdentityAndChoiceIndex) {
  EXPECT_EQ(
      sse_content_chunk(kHead, "say \"hi\"", "", true),
      kPre +
          R"({"index":0,"delta":{"role":"assistant","content":"say \"hi\""},"finish_reason":null}]})"
          "\n\n");
  // The log-probabilities are passed as finished JSON and must appear unquoted, between the delta
  // and the finish reason. The role is left to its default, which is off.
  EXPECT_EQ(
      sse_reasoning_chunk(kHead, "x", R"({"content":[]})"),
      kPre +
          R"({"index":0,"delta":{"reasoning_content":"x"},"logprobs":{"content":[]},"finish_reason":null}]})"
          "\n\n");
  EXPECT_EQ(
      sse_tool_calls_chunk(kHead, {{"call_0", "f", "{}"}}),
      kPre +
          R"({"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_0","type":"function","function":{"name":"f","arguments":"{}"}}]},"finish_reason":null}]})"
          "\n\n");
  EXPECT_EQ(sse_finish_chunk(kHead, "length"),
            kPre + R"({"index":0,"delta":{},"finish_reason":"length"}]})"
                   "\n\n");
  // A role with nothing after it must not leave a comma in the delta.
  EXPECT_EQ(sse_finish_chunk(kHead, "stop", true),
            kPre + R"({"index":0,"delta":{"role":"assistant"},"finish_reason":"stop"}]})"
                   "\n\n");
  Usage u;
  u.prompt_tokens = 1;
  // Zero completion tokens are still written; only the detail members depend on a count above
  // zero.
  EXPECT_EQ(sse_usage_chunk(kHead, u),
            kPre + R"(],"usage":{"prompt_tokens":1,"completion_tokens":0,"total_tokens":1}})"
                   "\n\n");
  EXPECT_EQ(sse_terminator(), "data: [DONE]\n\n");
  EXPECT_EQ(sse_done(kHead, "error"), sse_finish_chunk(kHead, "error") + "data: [DONE]\n\n");
}

TEST(ReplyObjects, TextFieldsAreValidUtf8) {
  // A lone lead byte cannot reach the client as such.
  std::string event = sse_content_chunk(kHead, "ab\xF0\x9F", "");
  // F0 9F is the start of a four-byte character, and both bytes together become a single
  // replacement.
  EXPECT_NE(event.find("\"content\":\"ab\xEF\xBF\xBD\""), std::string::npos) << event;
}

}  // namespace
}  // namespace quon
