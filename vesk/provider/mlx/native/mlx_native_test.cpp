// The local chat client against a scripted server speaking the chat-completions stream: the
// address and headers it posts, the split of reasoning, answer text and tool calls, and the
// failures before and after the request.
#include "vesk/provider/mlx/native/mlx_native.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "testkit/ports.h"
#include "testkit/scoped_env.h"
#include "testkit/scripted_peer.h"
#include "testkit/temp_home.h"
#include "vesk/model_catalog/catalog.h"
#include "vesk/provider/mlx/native/request.h"
#include "vesk/provider/request_settings.h"
#include "vesk/provider/stream_test_util.h"

namespace vesk::provider::mlx_native {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using json = nlohmann::json;

using Env = testkit::ScopedEnv;

// One server-sent event: the blank line ends it, so each frame stands alone in the stream.
std::string frame(const json& chunk) { return "data: " + chunk.dump() + "\n\n"; }
// For "ok" the nested braces build {"choices":[{"delta":{"content":"ok"}}]}; one pair fewer would
// change the array into an object.
std::string content(const std::string& text) {
  return frame({{"choices", {{{"delta", {{"content", text}}}}}}});
}

// Gathers items until an error, a Done, or a receive that yields nothing. The ending item is
// stored before the loop stops, so it is the last one described. A stalled stream gives a short
// list after 20 seconds, not a hang.
std::vector<std::string> collect(EventStream& rx) {
  std::vector<EventItem> items;
  for (;;) {
    auto r = rx.recv_for(std::chrono::seconds(20));
    if (!r) break;
    // The error check has to come first, since `value()` may be asked only of an item that holds
    // an event.
    bool end = !*r || r->value().is<Event::Done>();
    items.push_back(std::move(*r));
    if (end) break;
  }
  return testing::describe_items(items);
}

// Points the local backend at the scripted server as an already running OpenAI-compatible one.
// The catalogue's first build asks the local server for its models. Done before the scripted
// server stands in for it (each test may run alone in its process), so that the server sees
// only the requests the test makes.
struct CatalogBuilt {
  CatalogBuilt() { model_catalog::ensure_loaded(); }
};

struct LocalEnv {
  explicit LocalEnv(int port)
      : backend("VESK_MLX_BACKEND", "openai_compat"),
        host("VESK_MLX_HOST", "127.0.0.1"),
        port_var("VESK_MLX_PORT", std::to_string(port)),
        model("VESK_MLX_MODEL", "tiny"),
        autostart("VESK_MLX_AUTOSTART", "0") {}
  // Must stay the first member. Members are initialised in declaration order, so the catalogue is
  // built before the variables below point at the scripted server; moved down, its listing request
  // would reach that server and upset the request counts.
  CatalogBuilt catalog;
  Env backend, host, port_var, model, autostart;
};

TEST(MlxNative, StreamsReasoningTextAndToolCalls) {
  const std::string call = R"({"name": "read", "arguments": {"path": "ü.txt"}})";
  std::string body = frame({{"choices", {{{"delta", {{"reasoning_content", "weighing"}}}}}}});
  body += content("\n</think>Héllo ");
  // The call goes out three bytes a frame, with the opening tag on the first, so the client has to
  // join it again. The two-byte "ü" sits at bytes 40 and 41 and falls whole into the piece that
  // starts at 39. A piece ending inside it would be invalid UTF-8, on which `dump` throws, so mind
  // this when changing the call or the step.
  for (std::size_t i = 0; i < call.size(); i += 3) {
    body += content((i == 0 ? "<tool_call>" : "") + call.substr(i, 3));
  }
  body += content("</tool_call>");
  body += frame({{"choices", {{{"delta", json::object()}, {"finish_reason", "stop"}}}}});
  // The usage arrives after the finish reason, in a frame without choices, yet is expected before
  // "done(stop)": the end is held back until the usage is known.
  body += frame(
      {{"choices", json::array()}, {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}}}});
  body += "data: [DONE]\n\n";
  // Cut inside the two-byte characters, so their bytes arrive in separate reads.
  std::vector<std::size_t> cuts{body.find("é") + 1, body.find("ü") + 1};
  testkit::ScriptedPeer peer(testkit::Reply::sse(body, cuts));
  LocalEnv env(peer.port());

  // The extra slashes must all be trimmed, or the path checked below would not begin with a single
  // one.
  auto p = MlxNativeProvider::new_with_base("tiny", peer.url("/") + "//");
  ASSERT_TRUE(p) << p.error().display();
  std::vector<ApiMessage> messages{ApiMessage::user_text("hi")};
  // The blanks around the system text are deliberate; it is expected to go out trimmed.
  auto rx = (*p)->stream("  be brief \n", messages, {}, std::nullopt, std::nullopt);
  ASSERT_TRUE(rx) << rx.error().display();
  EXPECT_THAT(
      collect(*rx),
      ElementsAre(R"(thinking("weighing"))", R"(text("Héllo "))",
                  R"(tool_call(text_call_0, read, {"path":"ü.txt"}))",
                  "usage(in=10, out=5, cache_read=0, cache_write=0, reasoning=0)", "done(stop)"));

  auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/v1/chat/completions");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[0].header("accept"), "text/event-stream");
  json sent = json::parse(requests[0].body);
  EXPECT_EQ(sent["model"], "tiny");
  // The default limit, uncut: for the "openai_compat" backend `served_context` returns none, so
  // there is no context to fit to.
  EXPECT_EQ(sent["max_tokens"], 8192);
  EXPECT_EQ(sent["messages"][0], json({{"content", "be brief"}, {"role", "system"}}));
  // With no tools offered both keys are left out, rather than sent empty.
  EXPECT_FALSE(sent.contains("tools"));
  EXPECT_FALSE(sent.contains("tool_choice"));
}

TEST(MlxNative, ServerNotReadyFailsBeforeAnyRequest) {
  testkit::ScriptedPeer peer;
  // Readiness goes by the environment, which names the refusing port, while the provider's base is
  // the live peer. A request sent in spite of the failure would therefore show up at the peer.
  const testkit::RefusedPort refused;
  const int port = refused.port();
  LocalEnv env(port);
  auto p = MlxNativeProvider::new_with_base("tiny", peer.url(""));
  ASSERT_TRUE(p);
  std::vector<ApiMessage> messages{ApiMessage::user_text("hi")};
  auto rx = (*p)->stream("", messages, {}, std::nullopt, std::nullopt);
  // The failure is the return value of `stream` and not an item in it, because readiness is
  // awaited before the channel is made.
  ASSERT_FALSE(rx);
  EXPECT_EQ(rx.error().display(),
            "provider error: openai_compat server is not running at http://127.0.0.1:" +
                std::to_string(port) +
                " and autostart is disabled. Start it with `/server start` or set "
                "VESK_MLX_AUTOSTART=1.");
  EXPECT_TRUE(peer.requests().empty());
}

TEST(MlxNative, FailedReadinessJobAndStatusErrors) {
  testkit::ScriptedPeer peer(testkit::Reply::whole(503, "busy", "text/plain"));
  LocalEnv env(peer.port());
  auto p = MlxNativeProvider::new_with_base("tiny", peer.url(""));
  ASSERT_TRUE(p);
  std::vector<ApiMessage> messages{ApiMessage::user_text("hi")};
  auto rx = (*p)->stream("", messages, {}, std::nullopt, 64);
  // A bad status is found only on the request task, after `stream` has returned, so the call
  // succeeds and the error is the only item.
  ASSERT_TRUE(rx);
  EXPECT_THAT(collect(*rx),
              ElementsAre("error(provider error: MLX 503 Service Unavailable: busy)"));
  EXPECT_EQ(json::parse(peer.requests().at(0).body)["max_tokens"], 64);

  (*p)->set_readiness([]() -> Result<void> { throw std::runtime_error("boom"); });
  // The exception is thrown on the blocking job and surfaces when that job is joined, which adds
  // the "mlx lifecycle: " prefix. An error that readiness returns is passed on without it.
  auto failed = (*p)->stream("", messages, {}, std::nullopt, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().display(), HasSubstr("provider error: mlx lifecycle: "));
  EXPECT_THAT(failed.error().display(), HasSubstr("boom"));
}

TEST(MlxNative, ToolsGoOutWithTheCallersToolChoice) {
  testkit::ScriptedPeer peer(testkit::Reply::sse(content("ok") + "data: [DONE]\n\n"));
  LocalEnv env(peer.port());
  auto p = MlxNativeProvider::new_with_base("tiny", peer.url(""));
  ASSERT_TRUE(p);
  std::vector<ApiMessage> messages{ApiMessage::user_text("hi")};
  std::vector<ToolDef> tools{{"read", "Read a file", {{"type", "object"}}}};
  std::optional<std::string_view> session = "sess-1";
  EventStream rx = [&] {
    // The scope ends with this lambda, before the events are read. The choice still goes out
    // because `stream` reads it on the calling thread and hands the task a copy.
    provider::tool_choice::RequestScope scope(ToolChoice{ToolChoice::Required{}});
    auto r = (*p)->stream("", messages, tools, session, std::nullopt);
    EXPECT_TRUE(r);
    return std::move(*r);
  }();
  EXPECT_THAT(collect(rx), ElementsAre(R"(text("ok"))", "done(stop)"));
  json sent = json::parse(peer.requests().at(0).body);
  EXPECT_EQ(sent["tool_choice"], "required");
  EXPECT_EQ(sent["tools"][0]["function"]["name"], "read");
  EXPECT_EQ(sent["session_id"], "sess-1");
}

TEST(MlxNative, AddressAndIdentity) {
  auto p = MlxNativeProvider::new_with_base("m", "http://127.0.0.1:8765///");
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->chat_url(), "http://127.0.0.1:8765/v1/chat/completions");
  EXPECT_EQ((*p)->name(), "mlx");
  EXPECT_EQ((*p)->effective_provider_id(), "mlx");
  EXPECT_TRUE((*p)->supports_tools());
  EXPECT_FALSE((*p)->supports_images());  // not in the catalogue
  (*p)->set_model("n");
  EXPECT_EQ((*p)->model(), "n");
}

TEST(MlxNative, FactoryBuildUsesTheLocalEndpointAndServedId) {
  testkit::TempDir dir;
  const auto ckpt = dir.path() / "Tiny-4bit";
  std::filesystem::create_directories(ckpt);
  testkit::write_file(ckpt / "config.json", "{}");
  Env host("VESK_MLX_HOST", "127.0.0.1");
  Env port("VESK_MLX_PORT", "9123");
  // This path decides the model; the name passed to the factory below does not show up in the
  // served id.
  Env model("VESK_MLX_MODEL", ckpt.string());
  auto p = build_for_configured_model("claude-sonnet");
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->name(), "mlx");
  EXPECT_EQ((*p)->model(), "Tiny-4bit");  // no server answers: the checkpoint's folder name
  // The cast relies on the factory making a MlxNativeProvider; the address is not part of the
  // Provider interface.
  EXPECT_EQ(static_cast<MlxNativeProvider&>(**p).chat_url(),
            "http://127.0.0.1:9123/v1/chat/completions");
}

// A server whose model has a small context: the default limit is cut to what the context leaves
// after the prompt; a limit the caller or the user chose goes out as it is.
TEST(MlxNative, TheDefaultLimitFitsTheServedContext) {
  // The constructor's reply is used again for each request, so one peer serves all the streams of
  // this test.
  testkit::ScriptedPeer peer(testkit::Reply::sse(content("ok") + "data: [DONE]\n\n"));
  LocalEnv env(peer.port());
  // A null value unsets the variable. Left over from the surrounding shell, it would count as the
  // user's choice and the default would not be fitted.
  Env no_limit("VESK_MLX_MAX_TOKENS", nullptr);
  auto p = MlxNativeProvider::new_with_base("tiny", peer.url(""));
  ASSERT_TRUE(p);
  (*p)->set_context_probe([] { return std::optional<std::uint64_t>(4096); });
  std::vector<ApiMessage> messages{ApiMessage::user_text(std::string(3000, 'w'))};
  const auto sent_limit = [&](std::optional<std::uint32_t> cap) {
    // The peer keeps its requests across calls, so the count taken beforehand is the index of the
    // request about to be made.
    const std::size_t before = peer.requests().size();
    auto rx = (*p)->stream("system", messages, {}, std::nullopt, cap);
    // ASSERT_TRUE returns without a value and cannot be used in a lambda that returns one, hence
    // the check by hand on the next line.
    EXPECT_TRUE(rx);
    if (!rx) return json();
    EXPECT_THAT(collect(*rx), ElementsAre(R"(text("ok"))", "done(stop)"));
    const json sent = json::parse(peer.requests().at(before).body);
    // The expected limit is worked out again from the body that arrived. That body already carries
    // the reduced limit, where the client estimated with 8192 in it, so the two agree only as long
    // as the estimate is the same for both.
    EXPECT_EQ(sent["max_tokens"],
              request::fit_to_context(8192, 4096, request::estimate_prompt_tokens(sent)));
    return sent["max_tokens"];
  };
  const json fitted = sent_limit(std::nullopt);
  // Below 3096 means that prompt and margin were charged more than 1000 of the 4096 tokens; the
  // next bound shows that the cut still leaves room for an answer.
  EXPECT_LT(fitted.get<std::uint32_t>(), 4096u - 1000u);
  EXPECT_GT(fitted.get<std::uint32_t>(), 1000u);
  {
    // 6000 is more than the whole context of 4096 and is still sent unchanged.
    auto rx = (*p)->stream("", messages, {}, std::nullopt, 6000);
    ASSERT_TRUE(rx);
    collect(*rx);
    EXPECT_EQ(json::parse(peer.requests().back().body)["max_tokens"], 6000);
  }
  {
    // Overrides the unset variable until this block ends, so the last request of the test runs
    // without a user limit again.
    Env user("VESK_MLX_MAX_TOKENS", "7000");
    auto rx = (*p)->stream("", messages, {}, std::nullopt, std::nullopt);
    ASSERT_TRUE(rx);
    collect(*rx);
    EXPECT_EQ(json::parse(peer.requests().back().body)["max_tokens"], 7000);
  }
  // A server that tells no context gets the default.
  (*p)->set_context_probe([] { return std::optional<std::uint64_t>(); });
  auto rx = (*p)->stream("", messages, {}, std::nullopt, std::nullopt);
  ASSERT_TRUE(rx);
  collect(*rx);
  EXPECT_EQ(json::parse(peer.requests().back().body)["max_tokens"], 8192);
}

// The estimate fell short: the server's refusal for want of context is met with a smaller ask,
// and the answer that follows is the request's.
TEST(MlxNative, ARefusalForContextIsAskedAgainWithLess) {
  testkit::ScriptedPeer peer(testkit::Reply::sse(content("ok") + "data: [DONE]\n\n"));
  const std::string exceeded =
      R"({"error":{"message":"prompt plus output exceeds admitted serving context",)"
      R"("type":"invalid_request_error","code":"context_length_exceeded"}})";
  // Pushed replies are used up first, in order, and then the constructor's: the requests meet 400,
  // 400 and the answer. Two refusals stay within the four retries the client allows itself.
  peer.push_reply(testkit::Reply::whole(400, exceeded));
  peer.push_reply(testkit::Reply::whole(400, exceeded));
  LocalEnv env(peer.port());
  Env no_limit("VESK_MLX_MAX_TOKENS", nullptr);
  auto p = MlxNativeProvider::new_with_base("tiny", peer.url(""));
  ASSERT_TRUE(p);
  (*p)->set_context_probe([] { return std::optional<std::uint64_t>(4096); });
  std::vector<ApiMessage> messages{ApiMessage::user_text("hi")};
  auto rx = (*p)->stream("", messages, {}, std::nullopt, std::nullopt);
  ASSERT_TRUE(rx);
  // The refusals leave no item behind; the reader sees just the answer.
  EXPECT_THAT(collect(*rx), ElementsAre(R"(text("ok"))", "done(stop)"));
  const auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 3u);
  const auto limit = [&](std::size_t i) {
    return json::parse(reqs[i].body)["max_tokens"].get<std::uint32_t>();
  };
  // Each refusal divides the limit by four in whole numbers: 3000 would become 750, then 187.
  EXPECT_EQ(limit(1), limit(0) / 4);
  EXPECT_EQ(limit(2), limit(1) / 4);
  // A chosen limit is not second-guessed: the refusal is reported.
  peer.push_reply(testkit::Reply::whole(400, exceeded));
  // With a limit from the caller no context is passed to the task, so no resend is set up and the
  // first refusal is final.
  auto chosen = (*p)->stream("", messages, {}, std::nullopt, 5000);
  ASSERT_TRUE(chosen);
  EXPECT_THAT(collect(*chosen), ElementsAre(HasSubstr("MLX 400 Bad Request: ")));
  // The three requests from before and a single new one.
  EXPECT_EQ(peer.requests().size(), 4u);
}

// A server that is gone, before the request and in the middle of its answer, is reported as
// such, with how to start it again.
TEST(MlxNative, AServerThatWentAwayIsNamed) {
  // Nothing accepts connections on this port, so the first check already finds the server down and
  // the message comes without the repeated asking.
  const testkit::RefusedPort refused;
  LocalEnv env(refused.port());
  const std::string where = "127.0.0.1:" + refused.str();
  auto p = MlxNativeProvider::new_with_base("tiny", "http://" + where);
  ASSERT_TRUE(p);
  (*p)->set_readiness([] { return Result<void>{}; });  // it was up when readiness was checked
  std::vector<ApiMessage> messages{ApiMessage::user_text("hi")};
  auto rx = (*p)->stream("", messages, {}, std::nullopt, std::nullopt);
  ASSERT_TRUE(rx);
  const auto before = collect(*rx);
  ASSERT_EQ(before.size(), 1u);
  EXPECT_THAT(before[0],
              HasSubstr("provider error: the local server at " + where + " went away ("));
  EXPECT_THAT(before[0], HasSubstr("Start it again with `/server start`, or set "
                                   "VESK_MLX_AUTOSTART=1 so that vesk starts it on the next "
                                   "request."));

  testkit::Reply stalled = testkit::Reply::sse(content("part") + content("never"));
  // The reply stops after exactly the first frame: "part" arrives, "never" does not, and the
  // connection stays open.
  stalled.stall_at = content("part").size();
  auto peer = std::make_unique<testkit::ScriptedPeer>(stalled);
  const std::string peer_at = "127.0.0.1:" + std::to_string(peer->port());
  Env port("VESK_MLX_PORT", std::to_string(peer->port()));
  // With autostart on, the advice in the message changes from starting the server by hand to
  // waiting for the next request.
  Env autostart("VESK_MLX_AUTOSTART", "1");
  auto q = MlxNativeProvider::new_with_base("tiny", "http://" + peer_at);
  ASSERT_TRUE(q);
  (*q)->set_readiness([] { return Result<void>{}; });
  auto mid = (*q)->stream("", messages, {}, std::nullopt, std::nullopt);
  ASSERT_TRUE(mid);
  // Receiving one event first makes sure the answer has begun. Without it the server could be gone
  // before the request, which is the case already covered above.
  auto first = mid->recv_for(std::chrono::seconds(20));
  ASSERT_TRUE(first && *first);
  peer.reset();  // the server is killed while it answers
  const auto after = collect(*mid);
  ASSERT_FALSE(after.empty());
  // Only the last item is checked, as other events may come before the error.
  EXPECT_THAT(after.back(),
              HasSubstr("provider error: the local server at " + peer_at + " went away ("));
  EXPECT_THAT(after.back(), HasSubstr("vesk starts it again on the next request"));
  // A port that still answers keeps the transport's own words.
  testkit::ScriptedPeer alive;
  // The port is asked three times with 100 ms between, so this takes about 200 ms before it counts
  // as alive and yields no message.
  EXPECT_EQ(server_gone_message(alive.url(""), "timed out"), std::nullopt);
}

}  // namespace
}  // namespace vesk::provider::mlx_native
