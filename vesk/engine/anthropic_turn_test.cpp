// A JSON-mode turn over the real Messages API client, answered by a scripted loopback peer.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "testkit/scripted_peer.h"
#include "vesk/engine/engine.h"
#include "vesk/provider/anthropic.h"
#include "vesk/provider/sampling.h"

namespace vesk::engine {
namespace {

using nlohmann::json;

// Runs whole turns through Engine::run_turn_json and the Messages API client against a scripted
// peer, then checks the printed JSON lines, the requests the peer received and the messages left
// in the session. The helpers build server-sent event bodies: frame makes one event, message_start
// and message_end enclose the content blocks, and the round bodies join these into full answers.
// Each test queues its replies in the order the requests will arrive and captures standard output
// only around the turn. Retry notes are read from the shared route log, which the fixture prepares
// and the tests drain.
class EchoTool : public tool::Tool {
 public:
  std::string_view name() const override { return "echo"; }
  std::string_view description() const override { return "Echo the text back."; }
  json input_schema() const override {
    return {{"type", "object"}, {"properties", {{"text", {{"type", "string"}}}}}};
  }
  tool::ToolOutput call(json input, const std::filesystem::path&, std::stop_token) const override {
    // A call without a text member yields "echo: " with nothing after it.
    return tool::ToolOutput::ok("echo: " + input.value("text", std::string()));
  }
};

std::string frame(const char* event, const json& data) {
  // The blank line ends the event. dump() without an indent writes a single line, so one data
  // field is enough for the whole payload.
  return std::string("event: ") + event + "\ndata: " + data.dump() + "\n\n";
}

// Opens an answer and carries its input token count. The output count of 1 is only a starting
// figure: the tests expect the later count from message_end to be reported, not a sum of the two.
std::string message_start(int input_tokens) {
  return frame("message_start",
               {{"type", "message_start"},
                {"message",
                 {{"id", "msg_1"},
                  {"type", "message"},
                  {"role", "assistant"},
                  {"content", json::array()},
                  {"model", "claude-test"},
                  {"usage", {{"input_tokens", input_tokens}, {"output_tokens", 1}}}}}});
}

// The stop reason and the final output count travel in message_delta; message_stop then closes the
// answer.
std::string message_end(const char* stop_reason, int output_tokens) {
  return frame("message_delta", {{"type", "message_delta"},
                                 {"delta", {{"stop_reason", stop_reason}}},
                                 {"usage", {{"output_tokens", output_tokens}}}}) +
         frame("message_stop", {{"type", "message_stop"}});
}

// The tool input arrives in two fragments, {"text": "h and i"}, and neither is valid JSON alone.
// The client has to join them before parsing, which gives {"text":"hi"}.
std::string tool_round_body() {
  return message_start(20) +
         frame("content_block_start", {{"type", "content_block_start"},
                                       {"index", 0},
                                       {"content_block",
                                        {{"type", "tool_use"},
                                         {"id", "toolu_1"},
                                         {"name", "echo"},
                                         {"input", json::object()}}}}) +
         frame("content_block_delta",
               {{"type", "content_block_delta"},
                {"index", 0},
                {"delta", {{"type", "input_json_delta"}, {"partial_json", "{\"text\": \"h"}}}}) +
         frame("content_block_delta",
               {{"type", "content_block_delta"},
                {"index", 0},
                {"delta", {{"type", "input_json_delta"}, {"partial_json", "i\"}"}}}}) +
         frame("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}) +
         message_end("tool_use", 7);
}

// The block opens with an empty text and the words come in a single delta, so the delta is what
// has to be collected.
std::string text_round_body(const std::string& text) {
  return message_start(40) +
         frame("content_block_start", {{"type", "content_block_start"},
                                       {"index", 0},
                                       {"content_block", {{"type", "text"}, {"text", ""}}}}) +
         frame("content_block_delta", {{"type", "content_block_delta"},
                                       {"index", 0},
                                       {"delta", {{"type", "text_delta"}, {"text", text}}}}) +
         frame("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}) +
         message_end("end_turn", 9);
}

// A read-only tool that takes 300 ms and records when it ran.
class NapTool : public tool::Tool {
 public:
  using Clock = std::chrono::steady_clock;
  std::string_view name() const override { return "nap"; }
  std::string_view description() const override { return "Rest a while."; }
  json input_schema() const override { return {{"type", "object"}}; }
  // Tells the engine that calls of this tool may overlap, which the test on two calls depends on.
  bool is_concurrency_safe() const override { return true; }
  tool::ToolOutput call(json input, const std::filesystem::path&, std::stop_token) const override {
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The lock is taken after the sleep and covers only the shared list. Held during the sleep, it
    // would make the calls wait for each other and the overlap check would fail.
    std::lock_guard lock(mutex);
    spans.emplace_back(start, Clock::now());
    return tool::ToolOutput::ok("rested " + input.value("n", std::string()));
  }
  // Both members are mutable because call() is const yet has to record its span.
  mutable std::mutex mutex;
  mutable std::vector<std::pair<Clock::time_point, Clock::time_point>> spans;
};

// One complete tool call as three events. The input is JSON text passed on as a string in one
// delta, and each block of an answer needs its own index.
std::string tool_use_block(int index, const char* id, const char* name, const char* input) {
  return frame("content_block_start",
               {{"type", "content_block_start"},
                {"index", index},
                {"content_block",
                 {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", json::object()}}}}) +
         frame("content_block_delta",
               {{"type", "content_block_delta"},
                {"index", index},
                {"delta", {{"type", "input_json_delta"}, {"partial_json", input}}}}) +
         frame("content_block_stop", {{"type", "content_block_stop"}, {"index", index}});
}

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  // Text that ends in a newline adds no empty last element, because pos then equals the size:
  // "a\nb\n" gives a and b.
  for (std::size_t pos = 0; pos < s.size();) {
    auto nl = s.find('\n', pos);
    // Without a further newline nl is npos and the length is huge; substr cuts it to what remains,
    // so the last line is kept whole.
    out.push_back(s.substr(pos, nl - pos));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

struct AnthropicTurn : ::testing::Test {
  void SetUp() override {
    // The tests compare the exact retry notes, so anything an earlier test left in the log is
    // drained and thrown away before the turn starts.
    provider::route_log::set_tui_active(true);
    (void)provider::route_log::drain();
  }
  void TearDown() override { provider::route_log::set_tui_active(false); }

  std::unique_ptr<Engine> engine_for(const testkit::ScriptedPeer& peer) {
    auto client = provider::AnthropicProvider::create("test-key", "claude-test", peer.url(""));
    EXPECT_TRUE(client) << client.error().display();
    std::vector<std::unique_ptr<tool::Tool>> tools;
    tools.push_back(std::make_unique<EchoTool>());
    auto e =
        std::make_unique<Engine>(std::move(*client), tool::Registry(std::move(tools)),
                                 permissions::PermissionRules{}, "/", config::IdentityConfig{});
    // Replaces the wait between retries with one that returns at once. The retry test would
    // otherwise sleep 500 ms, 1 s and 2 s for each run of three retries.
    e->set_retry_sleep([](std::chrono::milliseconds, std::stop_token) { return true; });
    return e;
  }
};

TEST_F(AnthropicTurn, JsonLinesOfAToolRoundAndItsAnswer) {
  // The turn needs two requests: the first reply asks for the tool, the second answers in text
  // once the result has been sent back.
  testkit::ScriptedPeer peer;
  peer.push_reply(testkit::Reply::sse(tool_round_body(), {100, 400, 700}));
  peer.push_reply(testkit::Reply::sse(text_round_body("In summary, it said hi.")));
  auto engine = engine_for(peer);
  session::Session s("s-a", "/");
  s.push_user("say hi through the tool");
  ::testing::internal::CaptureStdout();
  Result<void> r = engine->run_turn_json(s);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r) << r.error().display();
  // The order is part of the check: the call, the usage of its request, the result, the text, the
  // second usage and the end mark. Usage is given per request, 20 and 7, then 40 and 9, and not
  // added up. The keys are in alphabetical order, as nlohmann's plain json type sorts them.
  EXPECT_EQ(
      lines_of(out),
      (std::vector<std::string>{
          R"({"tool_input":"{\"text\":\"hi\"}","tool_name":"echo","type":"tool_call"})",
          R"({"tokens_in":20,"tokens_out":7,"type":"usage"})",
          R"({"is_error":false,"tool_name":"echo","tool_output":"echo: hi","type":"tool_result"})",
          R"({"content":"In summary, it said hi.","type":"text"})",
          R"({"tokens_in":40,"tokens_out":9,"type":"usage"})", R"({"type":"done"})"}));
  // The second request carried the call and its result back.
  const auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].path, "/v1/messages");
  const json body = json::parse(reqs[1].body);
  const json& msgs = body["messages"];
  // The three messages are the user's words, the assistant's tool call and the tool result; the
  // result names the call it answers by its id.
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[1]["content"][0]["type"], "tool_use");
  EXPECT_EQ(msgs[2]["content"][0]["tool_use_id"], "toolu_1");
  // The session holds one message more than the second request did, the final answer.
  EXPECT_EQ(s.messages().size(), 4u);
}

TEST_F(AnthropicTurn, TwoSafeCallsOverlapAndAnUnknownToolIsAnswered) {
  testkit::ScriptedPeer peer;
  // One answer asks for three calls: two naps that may overlap, and a tool that is not registered.
  peer.push_reply(testkit::Reply::sse(
      message_start(20) + tool_use_block(0, "toolu_a", "nap", R"({"n":"a"})") +
      tool_use_block(1, "toolu_b", "nap", R"({"n":"b"})") +
      tool_use_block(2, "toolu_c", "ghost", "{}") + message_end("tool_use", 7)));
  peer.push_reply(testkit::Reply::sse(text_round_body("In summary, rested.")));
  auto client = provider::AnthropicProvider::create("test-key", "claude-test", peer.url(""));
  ASSERT_TRUE(client);
  auto nap = std::make_unique<NapTool>();
  // The registry takes ownership of the tool, so this plain pointer is kept to read the spans
  // later; it is usable as long as the engine lives.
  NapTool* naps = nap.get();
  std::vector<std::unique_ptr<tool::Tool>> tools;
  tools.push_back(std::move(nap));
  Engine engine(std::move(*client), tool::Registry(std::move(tools)),
                permissions::PermissionRules{}, "/", config::IdentityConfig{});
  session::Session s("s-c", "/");
  s.push_user("rest twice");
  ::testing::internal::CaptureStdout();
  Result<void> r = engine.run_turn_json(s);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r) << r.error().display();
  // Exactly two spans must exist before they are indexed below. They stand in the order the naps
  // finished, which need not be the order of the calls.
  ASSERT_EQ(naps->spans.size(), 2u);
  const auto& [a0, a1] = naps->spans[0];
  const auto& [b0, b1] = naps->spans[1];
  // Each began before the other ended: they ran at the same time, not one after the other.
  EXPECT_TRUE(a0 < b1 && b0 < a1);
  // Two naps of 300 ms in a row take at least 600 ms from first start to last end, while naps
  // started together take little more than 300.
  EXPECT_LT(std::max(a1, b1) - std::min(a0, b0), std::chrono::milliseconds(600));
  const auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 2u);
  const json body = json::parse(reqs[1].body);
  // Message 0 is the prompt and message 1 holds the calls, so message 2 carries the results.
  const json& results = body["messages"][2]["content"];
  ASSERT_EQ(results.size(), 3u);
  // Results follow the order of the calls, whichever nap ended first. Comparing the whole object
  // also shows that a successful result has no is_error key.
  EXPECT_EQ(results[0],
            json({{"type", "tool_result"}, {"tool_use_id", "toolu_a"}, {"content", "rested a"}}));
  EXPECT_EQ(results[1]["tool_use_id"], "toolu_b");
  EXPECT_EQ(results[1]["content"], "rested b");
  // The unknown tool gets an error result under its own call id, and the turn goes on to the
  // second request instead of failing.
  EXPECT_EQ(results[2], json({{"type", "tool_result"},
                              {"tool_use_id", "toolu_c"},
                              {"content", "unknown tool 'ghost'"},
                              {"is_error", true}}));
  EXPECT_NE(
      out.find(
          R"({"is_error":true,"tool_name":"ghost","tool_output":"unknown tool 'ghost'","type":"tool_result"})"),
      std::string::npos);
}

// The client delivers an error status as the stream's first item: before any event of the
// answer, an overloaded or unavailable service is retried as a failed request; a failure once
// the answer has begun ends the turn at once.
TEST_F(AnthropicTurn, OverloadedOrUnavailableAnswersAreRetriedBeforeTheAnswerBegins) {
  const std::string overloaded =
      R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})";
  {
    testkit::ScriptedPeer peer;
    // Three failures with different statuses and bodies, one JSON, one plain text and one empty,
    // use up the three retries; the fourth request gets the answer.
    peer.push_reply(testkit::Reply::whole(529, overloaded));
    peer.push_reply(testkit::Reply::whole(503, "busy", "text/plain"));
    peer.push_reply(testkit::Reply::whole(502, "", "text/html"));
    peer.push_reply(testkit::Reply::sse(text_round_body("In summary, it came through.")));
    auto engine = engine_for(peer);
    session::Session s("s-b", "/");
    s.push_user("hello");
    ::testing::internal::CaptureStdout();
    Result<void> r = engine->run_turn_json(s);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(peer.requests().size(), 4u);
    // The waits double from 500 ms. Draining also empties the log, so the next block counts only
    // its own notes.
    EXPECT_EQ(provider::route_log::drain(),
              (std::vector<std::string>{"retrying in 500ms (1/3)...", "retrying in 1s (2/3)...",
                                        "retrying in 2s (3/3)..."}));
    EXPECT_NE(out.find("In summary, it came through."), std::string::npos) << out;
    // The failed attempts leave nothing in the session: it holds the prompt and the answer.
    EXPECT_EQ(s.messages().size(), 2u);
  }
  {
    // The reply given to the constructor answers every request, so the service never recovers in
    // this block.
    testkit::ScriptedPeer peer(testkit::Reply::whole(529, overloaded));
    auto engine = engine_for(peer);
    session::Session s("s-c", "/");
    s.push_user("hello");
    ::testing::internal::CaptureStdout();
    Result<void> r = engine->run_turn_json(s);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(r);
    // Once the retries are used up, the last status and the body as received become the error
    // text.
    EXPECT_EQ(r.error().display(), "provider error: API 529: " + overloaded);
    // One first attempt and three retries make four requests.
    EXPECT_EQ(peer.requests().size(), 4u);
    EXPECT_EQ(provider::route_log::drain().size(), 3u);
    // A turn that fails before its answer begins prints no line at all, and the session keeps only
    // the user's message.
    EXPECT_EQ(out, "");
    EXPECT_EQ(s.messages().size(), 1u);
  }
  {
    // The answer began (its first text), then the service gave up: no second request, though
    // the same words before the answer would be retried.
    testkit::ScriptedPeer peer;
    const std::string body = text_round_body("partial");
    // The body is cut just before the block's stop event, which leaves the message start, the
    // block start and the "partial" delta; an error event then follows in the same stream.
    peer.push_reply(testkit::Reply::sse(
        body.substr(0, body.find("event: content_block_stop")) +
        frame("error",
              {{"type", "error"},
               {"error", {{"type", "overloaded_error"}, {"message", "503 overloaded"}}}})));
    auto engine = engine_for(peer);
    session::Session s("s-d", "/");
    s.push_user("hello");
    ::testing::internal::CaptureStdout();
    Result<void> r = engine->run_turn_json(s);
    (void)::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(r);
    // The error came as an event inside a stream, so its message stands without the "API" and
    // status prefix seen above.
    EXPECT_EQ(r.error().display(), "provider error: 503 overloaded");
    // One request and an empty log together show that no retry was made or announced.
    EXPECT_EQ(peer.requests().size(), 1u);
    EXPECT_TRUE(provider::route_log::drain().empty());
  }
}

}  // namespace
}  // namespace vesk::engine
