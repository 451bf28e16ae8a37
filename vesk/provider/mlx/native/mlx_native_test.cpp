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
#include "vesk/provider/request_settings.h"
#include "vesk/provider/stream_test_util.h"

namespace vesk::provider::mlx_native {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using json = nlohmann::json;

using Env = testkit::ScopedEnv;


std::string frame(const json& chunk) { return "data: " + chunk.dump() + "\n\n"; }
std::string content(const std::string& text) {
  return frame({{"choices", {{{"delta", {{"content", text}}}}}}});
}

std::vector<std::string> collect(EventStream& rx) {
  std::vector<EventItem> items;
  for (;;) {
    auto r = rx.recv_for(std::chrono::seconds(20));
    if (!r) break;
    bool end = !*r || r->value().is<Event::Done>();
    items.push_back(std::move(*r));
    if (end) break;
  }
  return testing::describe_items(items);
}

// Points the local backend at the scripted server as an already running OpenAI-compatible one.
struct LocalEnv {
  explicit LocalEnv(int port)
      : backend("VESK_MLX_BACKEND", "openai_compat"),
        host("VESK_MLX_HOST", "127.0.0.1"),
        port_var("VESK_MLX_PORT", std::to_string(port)),
        model("VESK_MLX_MODEL", "tiny"),
        autostart("VESK_MLX_AUTOSTART", "0") {}
  Env backend, host, port_var, model, autostart;
};

TEST(MlxNative, StreamsReasoningTextAndToolCalls) {
  // The catalogue's first build asks the local server for its models; done here, before the
  // scripted server stands in for it, so the server below sees only the chat request.
  model_catalog::ensure_loaded();
  const std::string call = R"({"name": "read", "arguments": {"path": "ü.txt"}})";
  std::string body = frame({{"choices", {{{"delta", {{"reasoning_content", "weighing"}}}}}}});
  body += content("\n</think>Héllo ");
  for (std::size_t i = 0; i < call.size(); i += 3) {
    body += content((i == 0 ? "<tool_call>" : "") + call.substr(i, 3));
  }
  body += content("</tool_call>");
  body += frame({{"choices", {{{"delta", json::object()}, {"finish_reason", "stop"}}}}});
  body += frame(
      {{"choices", json::array()}, {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}}}});
  body += "data: [DONE]\n\n";
  // Cut inside the two-byte characters, so their bytes arrive in separate reads.
  std::vector<std::size_t> cuts{body.find("é") + 1, body.find("ü") + 1};
  testkit::ScriptedPeer peer(testkit::Reply::sse(body, cuts));
  LocalEnv env(peer.port());

  auto p = MlxNativeProvider::new_with_base("tiny", peer.url("/") + "//");
  ASSERT_TRUE(p) << p.error().display();
  std::vector<ApiMessage> messages{ApiMessage::user_text("hi")};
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
  EXPECT_EQ(sent["max_tokens"], 8192);
  EXPECT_EQ(sent["messages"][0], json({{"content", "be brief"}, {"role", "system"}}));
  EXPECT_FALSE(sent.contains("tools"));
  EXPECT_FALSE(sent.contains("tool_choice"));
}

TEST(MlxNative, ServerNotReadyFailsBeforeAnyRequest) {
  testkit::ScriptedPeer peer;
  const testkit::RefusedPort refused;
  const int port = refused.port();
  LocalEnv env(port);
  auto p = MlxNativeProvider::new_with_base("tiny", peer.url(""));
  ASSERT_TRUE(p);
  std::vector<ApiMessage> messages{ApiMessage::user_text("hi")};
  auto rx = (*p)->stream("", messages, {}, std::nullopt, std::nullopt);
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
  ASSERT_TRUE(rx);
  EXPECT_THAT(collect(*rx),
              ElementsAre("error(provider error: MLX 503 Service Unavailable: busy)"));
  EXPECT_EQ(json::parse(peer.requests().at(0).body)["max_tokens"], 64);

  (*p)->set_readiness([]() -> Result<void> { throw std::runtime_error("boom"); });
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
  Env model("VESK_MLX_MODEL", ckpt.string());
  auto p = build_for_configured_model("claude-sonnet");
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->name(), "mlx");
  EXPECT_EQ((*p)->model(), "Tiny-4bit");  // no server answers: the checkpoint's folder name
  EXPECT_EQ(static_cast<MlxNativeProvider&>(**p).chat_url(),
            "http://127.0.0.1:9123/v1/chat/completions");
}

}  // namespace
}  // namespace vesk::provider::mlx_native
