// The Responses client: input items, conversation chaining, and the event parser over a
// recorded stream.
#include "vesk/provider/responses_client.h"

#include <gtest/gtest.h>

#include "vesk/provider/stream_test_util.h"

namespace vesk::provider::responses_client {
namespace {

using json = nlohmann::json;
using testing::fixture;
using testing::parse_split;

// Pins down what the Responses client sends and what its parser makes of the reply. The body tests
// compare whole JSON dumps, so an added, missing or renamed key fails them. The chaining test
// builds one recorded chain and checks which follow-up conversations may continue from it. The
// stream tests run bodies through parse_split, which feeds a fresh parser and finishes it, and
// compare the readable event lists.
TEST(ResponsesBody, ItemsAndKeys) {
  ApiMessage mixed{"user",
                   {ContentBlock::Text{"a"}, ContentBlock::Image{{"base64", "image/png", "x"}},
                    ContentBlock::Text{"b"}}};
  ApiMessage call{"assistant", {ContentBlock::ToolUse{"c", "read", json::object()}}};
  std::vector<ApiMessage> conv = {mixed, call};
  // The two texts are joined by a newline while the image between them leaves no trace; the
  // assistant message that holds only a tool call still goes out, with an empty text.
  EXPECT_EQ(build_body("gpt-4o", " Be brief. ", conv, std::nullopt).dump(),
            R"({"input":[{"content":[{"text":"a\nb","type":"input_text"}],"role":"user"},)"
            R"({"content":[{"text":"","type":"output_text"}],"role":"assistant"}],)"
            R"("instructions":" Be brief. ","model":"gpt-4o","store":true,"stream":true})");
  // An empty system prompt drops the instructions key altogether, whereas an empty conversation
  // keeps input as an empty array.
  json b = build_body("gpt-4o", "", {}, std::string("resp_1"));
  EXPECT_EQ(
      b.dump(),
      R"({"input":[],"model":"gpt-4o","previous_response_id":"resp_1","store":true,"stream":true})");
}

TEST(ResponsesBody, ChainingStaysInOneConversation) {
  std::vector<ApiMessage> first = {ApiMessage::user_text("hi")};
  Chain chain{"s1", "resp_1", first.size(), prefix_hash(first)};
  std::vector<ApiMessage> next = first;
  next.push_back(ApiMessage{"assistant", {ContentBlock::Text{"hello"}}});
  next.push_back(ApiMessage::user_text("more"));

  // Message 0 is the prefix that the chain's count and hash cover, and message 1 is the answer to
  // it, so sending resumes at index 2.
  ChainPlan p = plan_chain(chain, "s1", next);
  EXPECT_EQ(p.previous_response_id, "resp_1");
  EXPECT_EQ(p.first_message, 2u);  // only the new user message goes out

  struct Case {
    const char* name;
    std::optional<std::string_view> session;
    std::vector<ApiMessage> messages;
  };
  std::vector<ApiMessage> edited = next;
  edited[0] = ApiMessage::user_text("changed");
  // Each row spoils one condition: the session differs, the session is absent, the hashed prefix
  // has changed, nothing follows the answer, or a user message stands where the answer should be.
  // The plan must then fall back to sending everything from index 0.
  const Case no_chain[] = {
      {"other conversation", "s2", next},
      {"side query without a session", std::nullopt, next},
      {"history rewritten", "s1", edited},
      {"nothing new", "s1", {first[0], next[1]}},
      {"answer not committed", "s1", {first[0], next[2]}},
  };
  for (const auto& c : no_chain) {
    ChainPlan q = plan_chain(chain, c.session, c.messages);
    EXPECT_EQ(q.previous_response_id, std::nullopt) << c.name;
    EXPECT_EQ(q.first_message, 0u) << c.name;
  }
  EXPECT_EQ(plan_chain(std::nullopt, "s1", next).previous_response_id, std::nullopt);
}

const std::vector<std::string> kTextEvents = {
    "thinking(\"Greet back briefly.\")",
    "text(\"Hi there \")",
    "text(\"🙂 café.\")",
    "usage(in=36, out=87, cache_read=4, cache_write=0, reasoning=64)",
    "done(stop)",
};

TEST(ResponsesStream, RecordedStreamAtEveryByteBoundary) {
  std::string body = fixture("responses_text.sse");
  auto make = [] { return StreamParser(); };
  EXPECT_EQ((parse_split<StreamParser>(make, body, {})), kTextEvents);
  // Cuts fall at offsets 1, 4, 7 and so on. A character of four raw bytes has three neighbouring
  // inner offsets, so this step is bound to split it once.
  for (std::size_t cut = 1; cut < body.size(); cut += 3) {
    ASSERT_EQ((parse_split<StreamParser>(make, body, {cut})), kTextEvents) << cut;
  }
  // parse_split returns only descriptions and hides its parser, so the id needs a separate one; it
  // must be known without a call to finish.
  StreamParser p;
  std::vector<EventItem> out;
  p.feed(body, out);
  EXPECT_EQ(p.response_id(), "resp_67ccd2bed1ec8190b14f964abc0542670bb6a6b452d3795b");
}

TEST(ResponsesStream, Endings) {
  auto parse = [](const std::string& body) {
    return parse_split<StreamParser>([] { return StreamParser(); }, body, {});
  };
  const std::string text = "data: {\"type\":\"response.output_text.delta\",\"delta\":\"hi\"}\n\n";
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> want;
  };
  // In the malformed rows, the broken JSON and the empty data line count as one each. The done
  // marker adds nothing to that count of 2 and does not complete the stream either, while
  // response.done completes it just as response.completed does.
  const Case cases[] = {
      {"completed without usage",
       "data: {\"type\":\"response.completed\"}\n\n",
       {"usage(in=0, out=0, cache_read=0, cache_write=0, reasoning=0)", "done(stop)"}},
      {"incomplete",
       "data: {\"type\":\"response.incomplete\",\"response\":{\"id\":\"r\"}}\n\n",
       {"usage(in=0, out=0, cache_read=0, cache_write=0, reasoning=0)", "done(incomplete)"}},
      {"failed response",
       text + "data: "
              "{\"type\":\"response.failed\",\"response\":{\"error\":{\"code\":\"server_error\","
              "\"message\":\"The model failed.\"}}}\n\n",
       {"text(\"hi\")", "error(provider error: The model failed.)"}},
      {"error event",
       "data: {\"type\":\"error\",\"code\":\"rate_limit_exceeded\",\"message\":\"Slow "
       "down.\",\"param\":null}\n\n",
       {"error(provider error: Slow down.)"}},
      {"two malformed, no done",
       text + "data: {x\n\ndata:\n\n",
       {"text(\"hi\")",
        "error(provider error: SSE stream ended after 2 malformed event(s) without a completion "
        "frame)"}},
      {"two malformed then done marker",
       "data: {x\n\ndata: y\n\ndata:[DONE]\n\n",
       {"error(provider error: SSE stream ended after 2 malformed event(s) without a completion "
        "frame)"}},
      {"cut connection",
       text,
       {"text(\"hi\")", "error(provider error: SSE stream ended without a completion frame)"}},
      {"event lines and short lines are skipped",
       "event: response.output_text.delta\n\n" + text + ": comment\n\n" +
           "data: {\"type\":\"response.done\"}\n\n",
       {"text(\"hi\")", "usage(in=0, out=0, cache_read=0, cache_write=0, reasoning=0)",
        "done(stop)"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.body), c.want) << c.name;
}

}  // namespace
}  // namespace vesk::provider::responses_client
