// The official OpenAI client against the real route groups serving the engine's tiny test
// architecture: whole, streamed and stream-helper replies equal a direct greedy generation.
#include <gtest/gtest.h>
#include <httplib.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "testkit/temp_home.h"
#include "win-tarvo-server/generate/engine/generate.h"
#include "win-tarvo-server/generate/engine/testdata/tiny_arch.h"
#include "win-tarvo-server/runtime/engine_batch.h"
#include "win-tarvo-server/runtime/server_run.h"

namespace quon {
namespace {

// Returns only what the command prints on stdout; the exit status from pclose is dropped. A
// command that fails or cannot start therefore yields empty or partial text, which the callers
// notice when it does not parse as a JSON object.
std::string run_command(const std::string& cmd) {
  std::string out;
  FILE* pipe = popen(cmd.c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  pclose(pipe);
  return out;
}

// The real route groups over a loopback port, serving the tiny architecture.
class ChatRoutesPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    // With SIGPIPE ignored, a write to a connection the peer has closed returns an error instead
    // of ending the test process.
    std::signal(SIGPIPE, SIG_IGN);
    root_ = testkit::source_dir();
    module_ = root_ / "tests/ref/node_modules/openai";
    // Both skips return before anything is started, so TearDown then meets a null worker_ and a
    // listener_ that was never launched.
    if (!std::filesystem::exists(module_)) {
      GTEST_SKIP() << "reference packages not installed (tests/ref/node_modules is missing)";
    }
    if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node not found";

    tiny::register_arch();
    // The loader has to be in place before start(), which loads the model through it. The
    // LoadRequest is ignored, so the name "tiny" passed below selects nothing.
    set_model_loader([](const LoadRequest&) {
      ServerState s;
      s.weights = tiny::fixture().weights;
      s.config = tiny::config();
      s.tokenizer = tiny::tokenizer();
      s.model_dir = "/models/tiny-chat";
      // Empty role markers render a user message as its bare text, so the route's prompt equals
      // the c.prompt that the test gives to generate() directly.
      s.chat_format.user = {"", ""};
      s.chat_format.system = {"", ""};
      s.chat_format.assistant_open = "";
      s.chat_format.assistant_close = "";
      return s;
    });
    install_engine_batch();
    worker_ = std::make_unique<InferenceWorker>(2);
    worker_->start("tiny");
    ASSERT_EQ(worker_->lifecycle(), Lifecycle::ready) << worker_->last_error();
    configure_http_server(server_);
    register_route_groups(server_, *worker_, ServerConfig{});
    // Binding before the thread starts makes port_ known to the test without any exchange with the
    // listener.
    port_ = server_.bind_to_any_port("127.0.0.1");
    listener_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void TearDown() override {
    // False when SetUp skipped or failed before the listener was launched; joining such a thread
    // would throw.
    if (listener_.joinable()) {
      server_.stop();
      listener_.join();
    }
    // The worker goes first, because the batch engine and the loader cleared below are
    // process-wide objects it was started with.
    worker_.reset();
    set_batch_engine(nullptr);
    set_model_loader(nullptr);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

  std::filesystem::path root_;
  std::filesystem::path module_;
  std::unique_ptr<InferenceWorker> worker_;
  httplib::Server server_;
  int port_ = 0;
  std::thread listener_;
};

TEST_F(ChatRoutesPeer, OfficialClientGetsTheGreedyCompletion) {
  const tiny::Case& c = tiny::fixture().get("short");
  GenerateRequest direct;
  direct.prompt = c.prompt;
  direct.max_tokens = c.max_tokens;
  // Keeping only the best token makes the run greedy, hence repeatable and comparable with the
  // client's replies.
  direct.top_k = 1;
  std::string expected;
  // The generation runs on the worker's model thread, as the routes' own does. The call returns
  // the error text, so an empty string means success.
  ASSERT_EQ(worker_->run_on_worker_sync([&] {
    generate(
        direct, tiny::fixture().weights, tiny::config(), tiny::tokenizer(),
        [&](const std::string& piece) {
          expected += piece;
          return true;
        },
        nullptr);
  }),
            "");
  const std::string cmd =
      "node '" + (root_ / "win-tarvo-server/chat/testdata/openai_chat_client.mjs").string() +
      "' '" + module_.string() + "' " + base() + " " + c.prompt + " " +
      std::to_string(c.max_tokens);
  const std::string out = run_command(cmd);

  // With exceptions off, unreadable output gives a discarded value, which is no object; the
  // assertion then shows the command and what it printed.
  auto got = nlohmann::json::parse(out, nullptr, false);
  ASSERT_TRUE(got.is_object()) << cmd << "\n" << out;
  EXPECT_EQ(got["whole"], expected);
  EXPECT_EQ(got["streamed"], expected);
  EXPECT_EQ(got["helper"], expected);
  // The greedy run uses up max_tokens without meeting an end, so all three ways of calling must
  // report the limit as the reason.
  EXPECT_EQ(got["whole_finish"], "length");
  EXPECT_EQ(got["streamed_finish"], "length");
  EXPECT_EQ(got["helper_finish"], "length");
  EXPECT_EQ(got["models"], nlohmann::json::parse(R"(["tiny-chat"])"));
}

// A prompt the context cannot hold is a request error the client neither retries nor takes for
// an answer; the newer name of the output limit is honoured; a whole reply names itself.
TEST_F(ChatRoutesPeer, OfficialClientSeesContextRefusalsLimitsAndReplyIdentity) {
  const int context = tiny::config().max_position_embeddings;
  // Stderr is merged into the output so that a script error shows in the failure message below.
  const std::string cmd =
      "node '" + (root_ / "win-tarvo-server/chat/testdata/openai_limits_client.mjs").string() +
      "' '" + module_.string() + "' " + base() + " tiny-chat " + std::to_string(context) + " 2>&1";
  const std::string out = run_command(cmd);
  auto got = nlohmann::json::parse(out, nullptr, false);
  ASSERT_TRUE(got.is_object()) << cmd << "\n" << out;
  // The refusal is made before the handler splits into whole and streamed replies, so the three
  // forms must see the same status and error object.
  for (const char* form : {"whole", "streamed", "helper"}) {
    SCOPED_TRACE(form);
    const nlohmann::json& r = got["over"][form];
    EXPECT_EQ(r["refused"], true) << r;
    EXPECT_EQ(r["status"], 400);
    EXPECT_EQ(r["code"], "context_length_exceeded");
    EXPECT_EQ(r["type"], "invalid_request_error");
    EXPECT_EQ(r["message"], "prompt plus output exceeds admitted serving context");
    // The official client sends some failures again by itself, server errors among them; a count
    // of 1 shows that this status stopped it.
    EXPECT_EQ(r["requests"], 1) << "the client retried the refusal";
  }
  EXPECT_EQ(got["limited"]["completion_tokens"], 3);
  EXPECT_EQ(got["limited"]["finish"], "length");
  EXPECT_EQ(got["limited"]["streamed_completion_tokens"], 3);
  const nlohmann::json& whole = got["whole"];
  ASSERT_TRUE(whole["id"].is_string()) << whole;
  EXPECT_TRUE(whole["id"].get<std::string>().starts_with("chatcmpl-")) << whole;
  EXPECT_EQ(whole["object"], "chat.completion");
  // The exact time cannot be known here, so the bound only tells a real clock value in seconds
  // from zero or a small counter.
  EXPECT_GT(whole["created"].get<int64_t>(), 1600000000);
  EXPECT_EQ(whole["model"], "tiny-chat");
  EXPECT_EQ(whole["index"], 0);
}

}  // namespace
}  // namespace quon
