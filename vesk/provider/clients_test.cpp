// Every client end to end against the scripted loopback peer: recorded streams in, Events out;
// the requests it captured; HTTP failures; and abort of a silent stream.
#include <gtest/gtest.h>

#include <chrono>

#include "testkit/scripted_peer.h"
#include "vesk/model_catalog/catalog.h"
#include "vesk/provider/anthropic.h"
#include "vesk/provider/ollama_native.h"
#include "vesk/provider/openai_compat.h"
#include "vesk/provider/request_settings.h"
#include "vesk/provider/responses_client.h"
#include "vesk/provider/sampling.h"
#include "vesk/provider/stream_abort.h"
#include "vesk/provider/stream_test_util.h"
#include "vesk/util/retry.h"

namespace vesk::provider {
namespace {

using json = nlohmann::json;
using testing::describe_items;
using testing::fixture;
using testkit::Reply;
using testkit::ScriptedPeer;

// Reads the stream to its end (bounded, so a hung stream fails the test instead of hanging).
std::vector<std::string> drain(EventStream& rx);
std::vector<std::string> drain(Result<EventStream>&& rx) {
  if (!rx) return {"stream failed: " + rx.error().display()};
  return drain(*rx);
}
std::vector<std::string> drain(EventStream& rx) {
  std::vector<EventItem> items;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = rx.recv_for(std::chrono::milliseconds(100));
    if (!r && r.error() == rt::RecvError::Closed) return describe_items(items);
    if (r) items.push_back(std::move(*r));
  }
  items.emplace_back(fail(Error::provider("test: stream did not end")));
  return describe_items(items);
}

std::vector<ApiMessage> conversation() { return {ApiMessage::user_text("Read my notes 🙂")}; }
std::vector<ToolDef> tools() {
  return {
      {"read", "Read a file",
       json::parse(
           R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]})")}};
}

class Clients : public ::testing::Test {
 protected:
  void SetUp() override {
    tool_choice::set({});
    output_format::set({});
    sampling::set({});
    reasoning::set_effort("");
    model_catalog::install({});
  }
};

std::unique_ptr<Provider> anthropic_at(const ScriptedPeer& peer,
                                       std::string model = "claude-sonnet-4-5") {
  auto p = AnthropicProvider::create("sk-ant-test", std::move(model), peer.url("") + "//");
  EXPECT_TRUE(p);
  return std::move(*p);
}
std::unique_ptr<Provider> openai_at(const ScriptedPeer& peer, std::string model = "gpt-4o-mini") {
  auto p = OpenAICompatProvider::create(std::move(model), peer.url("/v1/"), "sk-test", "openai");
  EXPECT_TRUE(p);
  return std::move(*p);
}
std::unique_ptr<Provider> ollama_at(const ScriptedPeer& peer) {
  auto p = OllamaNativeProvider::new_with_base("llama3.2", peer.url(""));
  EXPECT_TRUE(p);
  return std::move(*p);
}

TEST_F(Clients, AnthropicRecordedStreamAndRequest) {
  ScriptedPeer peer(Reply::sse(fixture("anthropic_tool_round.sse"), {37, 600, 601, 1500}));
  reasoning::set_effort("high");
  auto p = anthropic_at(peer);
  auto rx = p->stream("Be brief.", conversation(), tools(), "s1", std::nullopt);
  ASSERT_TRUE(rx);
  EXPECT_EQ(
      drain(*rx),
      (std::vector<std::string>{
          "thinking(\"The user wants the notes; \")", "thinking(\"read the file first.\")",
          "thinking_block(46 bytes, signature 53 bytes)", "text(\"Reading it now \")",
          "text(\"🙂 café.\")",
          "tool_call(toolu_01T1x1fJ34qAmk2tNTrN7Up6, read, {\"limit\":40,\"path\":\"notes/café "
          "🙂.md\"})",
          "usage(in=12, out=5, cache_read=100, cache_write=0, reasoning=0)", "done(tool_use)"}));
  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v1/messages");
  EXPECT_EQ(reqs[0].header("x-api-key"), "sk-ant-test");
  EXPECT_EQ(reqs[0].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  EXPECT_EQ(
      reqs[0].body,
      R"({"max_tokens":24192,"messages":[{"content":[{"text":"Read my notes 🙂","type":"text"}],"role":"user"}],)"
      R"("model":"claude-sonnet-4-5","stream":true,"system":"Be brief.","thinking":{"budget_tokens":16000,"type":"enabled"},)"
      R"("tool_choice":{"type":"auto"},"tools":[{"description":"Read a file","input_schema":{"properties":{"path":{"type":"string"}},"required":["path"],"type":"object"},"name":"read"}]})");
}

TEST_F(Clients, AnthropicSplitSweepThroughThePeer) {
  // A short answer with an emoji in a text delta, cut at every byte boundary on the wire.
  std::string body =
      "event: message_start\ndata: "
      "{\"type\":\"message_start\",\"message\":{\"id\":\"m\",\"usage\":{\"input_tokens\":3}}}\n\n"
      "event: content_block_delta\ndata: "
      "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":"
      "\"ok 🙂\"}}\n\n"
      "event: message_delta\ndata: "
      "{\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":{\"output_"
      "tokens\":2}}\n\n";
  const std::vector<std::string> want = {
      "text(\"ok 🙂\")", "usage(in=3, out=2, cache_read=0, cache_write=0, reasoning=0)",
      "done(end_turn)"};
  ScriptedPeer peer;
  auto p = anthropic_at(peer, "claude-3-5-haiku");
  for (std::size_t cut = 1; cut < body.size(); ++cut) {
    peer.push_reply(Reply::sse(body, {cut}));
    auto rx = p->stream("", conversation(), {}, std::nullopt, std::nullopt);
    ASSERT_TRUE(rx);
    ASSERT_EQ(drain(*rx), want) << "cut at " << cut;
  }
}

TEST_F(Clients, OpenAIRecordedStreamAndRequest) {
  ScriptedPeer peer(Reply::sse(fixture("chat_tool_round.sse"), {100, 101, 900, 1700}));
  tool_choice::set({ToolChoice::Required{}});
  auto p = openai_at(peer);
  auto rx = p->stream("Be brief.", conversation(), tools(), "s1", 99);
  ASSERT_TRUE(rx);
  EXPECT_EQ(drain(*rx), (std::vector<std::string>{
                            "thinking(\"Check the notes file.\")", "text(\"Reading it now \")",
                            "text(\"🙂 café.\")",
                            "tool_call(call_DdmO9pD3xa9XTPNJ32zg2hcA, read, "
                            "{\"limit\":40,\"path\":\"notes/café 🙂.md\"})",
                            "usage(in=12, out=5, cache_read=4, cache_write=0, reasoning=2)",
                            "done(tool_calls)"}));
  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer sk-test");
  EXPECT_EQ(reqs[0].header("accept"), "text/event-stream");
  EXPECT_EQ(
      reqs[0].body,
      R"({"max_tokens":16384,"messages":[{"content":"Be brief.","role":"system"},{"content":"Read my notes 🙂","role":"user"}],)"
      R"("model":"gpt-4o-mini","stream":true,"stream_options":{"include_usage":true},"temperature":0.699999988079071,)"
      R"("tool_choice":"required","tools":[{"function":{"description":"Read a file","name":"read","parameters":{"properties":{"path":{"type":"string"}},"required":["path"],"type":"object"}},"type":"function"}]})");
}

TEST_F(Clients, OpenAISchemaErrorFailsBeforeAnyRequest) {
  ScriptedPeer peer;
  auto p = openai_at(peer);
  std::vector<ToolDef> bad = {
      {"t", "d", json::parse(R"({"properties":{"a":{"$ref":"#/$defs/X"}},"$defs":{}})")}};
  auto rx = p->stream("", conversation(), bad, std::nullopt, std::nullopt);
  ASSERT_FALSE(rx);
  EXPECT_EQ(rx.error().display(), "provider error: unresolved $defs entry: X");
  EXPECT_TRUE(peer.requests().empty());
}

TEST_F(Clients, ResponsesRecordedStreamAndChaining) {
  ScriptedPeer peer(Reply::sse(fixture("responses_text.sse"), {500, 501, 2000}));
  auto p = ResponsesProvider::create("gpt-4o", peer.url("/v1"), "sk-test");
  std::vector<ApiMessage> conv = {ApiMessage::user_text("hi")};
  auto rx = p->stream("Be brief.", conv, tools(), "s1", std::nullopt);
  ASSERT_TRUE(rx);
  EXPECT_EQ(drain(*rx),
            (std::vector<std::string>{
                "thinking(\"Greet back briefly.\")", "text(\"Hi there \")", "text(\"🙂 café.\")",
                "usage(in=36, out=87, cache_read=4, cache_write=0, reasoning=64)", "done(stop)"}));
  conv.push_back(ApiMessage{"assistant", {ContentBlock::Text{"Hi there 🙂 café."}}});
  conv.push_back(ApiMessage::user_text("more"));
  ASSERT_TRUE(drain(p->stream("Be brief.", conv, {}, "s1", std::nullopt)).back() == "done(stop)");
  // Another conversation never chains onto this one's response.
  ASSERT_TRUE(drain(p->stream("Be brief.", conv, {}, "s2", std::nullopt)).back() == "done(stop)");

  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].path, "/v1/responses");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer sk-test");
  EXPECT_EQ(
      reqs[0].body,
      R"({"input":[{"content":[{"text":"hi","type":"input_text"}],"role":"user"}],"instructions":"Be brief.",)"
      R"("model":"gpt-4o","store":true,"stream":true})");
  EXPECT_EQ(
      reqs[1].body,
      R"({"input":[{"content":[{"text":"more","type":"input_text"}],"role":"user"}],"instructions":"Be brief.",)"
      R"("model":"gpt-4o","previous_response_id":"resp_67ccd2bed1ec8190b14f964abc0542670bb6a6b452d3795b","store":true,"stream":true})");
  json third = json::parse(reqs[2].body);
  EXPECT_FALSE(third.contains("previous_response_id"));
  EXPECT_EQ(third["input"].size(), 3u);
  EXPECT_EQ(third["input"][1]["content"][0]["type"], "output_text");
}

TEST_F(Clients, OllamaRecordedStreamAndRequest) {
  std::string body = fixture("ollama_chat.ndjson");
  ScriptedPeer peer(Reply::ndjson(body, {10, 130, 131, 132}));
  auto p = ollama_at(peer);
  p->set_model("llama3.2");  // the next stream sends the new id
  EXPECT_EQ(p->model(), "llama3.2");
  EXPECT_FALSE(p->supports_images());  // not in the catalogue
  auto rx = p->stream("", conversation(), tools(), std::nullopt, 5);
  ASSERT_TRUE(rx);
  EXPECT_EQ(drain(*rx),
            (std::vector<std::string>{
                "text(\"Hi there \")", "text(\"🙂 café\")", "text(\".\")",
                "usage(in=26, out=298, cache_read=0, cache_write=0, reasoning=0)", "done(stop)"}));
  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/api/chat");
  EXPECT_FALSE(reqs[0].has_header("authorization"));
  EXPECT_EQ(
      reqs[0].body,
      R"({"keep_alive":"30m","messages":[{"content":"Read my notes 🙂","role":"user"}],"model":"llama3.2",)"
      R"("options":{"temperature":0.699999988079071},"stream":true})");
}

struct Failure {
  const char* name;
  Reply reply;
  const char* anthropic;
  const char* openai;
  const char* responses;
  const char* ollama;
};

TEST_F(Clients, HttpFailuresBecomeErrorItems) {
  const std::string overloaded =
      R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})";
  const Failure cases[] = {
      {"401 empty body", Reply::whole(401, ""), "provider error: API 401 Unauthorized: ",
       "provider error: MLX 401 Unauthorized: ", "provider error: responses HTTP 401 Unauthorized",
       "provider error: ollama API 401 Unauthorized: "},
      {"429 with body", Reply::whole(429, R"({"error":"slow"})"),
       R"(provider error: API 429 Too Many Requests: {"error":"slow"})",
       R"(provider error: MLX 429 Too Many Requests: {"error":"slow"})",
       "provider error: responses HTTP 429 Too Many Requests",
       R"(provider error: ollama API 429 Too Many Requests: {"error":"slow"})"},
      {"529 overloaded", Reply::whole(529, overloaded),
       "provider error: API 529: "
       "{\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":\"Overloaded\"}}",
       nullptr, nullptr, nullptr},
      {"vendor error event in a 200 stream",
       Reply::sse("event: error\ndata: " + overloaded + "\n\n"), "provider error: Overloaded",
       nullptr, nullptr, nullptr},
      {"connection cut mid-answer",
       [] {
         Reply r = Reply::sse(
             "data: "
             "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\","
             "\"text\":\"hi\"}}\n\n"
             "data: {\"type\":\"message_delta\",\"delta\":{}}\n\n");
         r.cut_at = 100;
         r.chunked = false;
         return r;
       }(),
       nullptr, nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    ScriptedPeer peer(c.reply);
    std::vector<std::pair<const char*, std::unique_ptr<Provider>>> clients;
    clients.emplace_back(c.anthropic, anthropic_at(peer, "claude-3-5-haiku"));
    clients.emplace_back(c.openai, openai_at(peer));
    clients.emplace_back(c.responses, ResponsesProvider::create("gpt-4o", peer.url("/v1"), "k"));
    clients.emplace_back(c.ollama, ollama_at(peer));
    for (auto& [want, p] : clients) {
      auto rx = p->stream("", conversation(), {}, std::nullopt, std::nullopt);
      ASSERT_TRUE(rx);
      auto got = drain(*rx);
      ASSERT_FALSE(got.empty()) << c.name << " / " << p->name();
      // Whatever else: the stream ends in exactly one error, never a Done.
      EXPECT_TRUE(got.back().starts_with("error("))
          << c.name << " / " << p->name() << ": " << got.back();
      for (std::size_t i = 0; i + 1 < got.size(); ++i)
        EXPECT_FALSE(got[i].starts_with("done(") || got[i].starts_with("error("));
      if (want != nullptr) {
        EXPECT_EQ(got.back(), std::string("error(") + want + ")") << c.name << " / " << p->name();
      }
    }
  }
}

// The error items carry what the final-failure hints look for.
TEST_F(Clients, StatusErrorsGetTheirHints) {
  struct Case {
    int status;
    const char* hint;
  };
  for (const Case& c : {Case{401, " — check API key / auth (HTTP 401)"},
                        Case{429, " — rate limited (HTTP 429); wait and retry"}}) {
    ScriptedPeer peer(Reply::whole(c.status, R"({"error":{"message":"no"}})"));
    std::vector<std::unique_ptr<Provider>> clients;
    clients.push_back(anthropic_at(peer, "claude-3-5-haiku"));
    clients.push_back(openai_at(peer));
    clients.push_back(ResponsesProvider::create("gpt-4o", peer.url("/v1"), "k"));
    clients.push_back(ollama_at(peer));
    for (auto& p : clients) {
      auto rx = p->stream("", conversation(), {}, std::nullopt, std::nullopt);
      ASSERT_TRUE(rx);
      auto item = rx->recv();
      ASSERT_TRUE(item && !*item) << p->name();
      Error annotated = util::retry::annotate_status(item->error());
      EXPECT_EQ(annotated.display(), item->error().display() + c.hint) << p->name();
    }
  }
}

TEST_F(Clients, RefusedConnection) {
  std::string base = "http://127.0.0.1:" + std::to_string(testkit::closed_port());
  auto a = AnthropicProvider::create("k", "m", base);
  auto o = OllamaNativeProvider::new_with_base("m", base);
  auto r = ResponsesProvider::create("m", base, "k");
  auto got_a = drain((*a)->stream("", conversation(), {}, std::nullopt, std::nullopt));
  auto got_o = drain((*o)->stream("", conversation(), {}, std::nullopt, std::nullopt));
  auto got_r = drain(r->stream("", conversation(), {}, std::nullopt, std::nullopt));
  ASSERT_EQ(got_a.size(), 1u);
  EXPECT_TRUE(got_a[0].starts_with("error(http: ")) << got_a[0];
  EXPECT_TRUE(got_o[0].starts_with("error(provider error: failed to call local ollama API: "))
      << got_o[0];
  EXPECT_TRUE(got_r[0].starts_with("error(provider error: responses connect: ")) << got_r[0];
}

TEST_F(Clients, AbortDuringSilentStreamClosesPromptly) {
  Reply silent = Reply::sse("event: ping\ndata: {\"type\":\"ping\"}\n\n" + std::string(200, ' '));
  silent.stall_at = 0;
  ScriptedPeer peer(silent);
  std::vector<std::unique_ptr<Provider>> clients;
  clients.push_back(anthropic_at(peer, "claude-3-5-haiku"));
  clients.push_back(openai_at(peer));
  clients.push_back(ResponsesProvider::create("gpt-4o", peer.url("/v1"), "k"));
  clients.push_back(ollama_at(peer));
  std::vector<EventStream> streams;
  for (auto& p : clients) {
    auto rx = p->stream("", conversation(), {}, std::nullopt, std::nullopt);
    ASSERT_TRUE(rx);
    streams.push_back(std::move(*rx));
  }
  ASSERT_TRUE(peer.wait_for_requests(clients.size(), std::chrono::seconds(5)));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (std::size_t i = 0; i < streams.size(); ++i) {
    auto early = streams[i].try_recv();
    ASSERT_FALSE(early) << clients[i]->name() << ": " << testing::describe_item(*early);
    EXPECT_EQ(early.error(), rt::RecvError::Empty) << clients[i]->name();
  }
  auto t0 = std::chrono::steady_clock::now();
  stream_abort::abort();
  for (auto& rx : streams) {
    auto r = rx.recv_for(std::chrono::milliseconds(100));
    ASSERT_FALSE(r) << testing::describe_item(*r);
    EXPECT_EQ(r.error(), rt::RecvError::Closed);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
  EXPECT_EQ(stream_abort::global_count(), 0u);
  peer.release_stalls();
}

TEST_F(Clients, AbortKeepsWhatWasQueued) {
  std::string text =
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
      "\"delta\":{\"type\":\"text_delta\",\"text\":\"partial\"}}\n\n";
  Reply r = Reply::sse(text + std::string(100, ' '));
  r.stall_at = text.size();
  ScriptedPeer peer(r);
  auto p = anthropic_at(peer, "claude-3-5-haiku");
  auto rx = p->stream("", conversation(), {}, std::nullopt, std::nullopt);
  ASSERT_TRUE(rx);
  for (int i = 0; i < 500 && rx->size() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(rx->size(), 1u);
  stream_abort::abort();
  EXPECT_EQ(drain(*rx), std::vector<std::string>{"text(\"partial\")"});
  peer.release_stalls();
}

}  // namespace
}  // namespace vesk::provider
