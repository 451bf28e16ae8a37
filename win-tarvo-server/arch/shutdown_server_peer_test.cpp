// The real server program ended by SIGTERM or SIGINT while it streams a long reply to curl and
// to the official OpenAI client: the stream ends with an error event, the end marker and a
// properly ended chunked body, so curl succeeds and the client raises an API error (not a
// connection fault); the program then ends by the signal within a few seconds.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "win-tarvo-server/arch/testdata/server_peer.h"

namespace quon::arch_peer {
namespace {

constexpr int kVocab = 151936;  // rows for every id of the Qwen 3 tokenizer
constexpr const char* kModel = "tiny-qwen3";
constexpr const char* kShutdownEvent =
    R"(data: {"error":{"message":"the server is shutting down; the reply ends here",)"
    R"("type":"server_error","code":"server_shutdown"}})";

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(ShutdownServer, ASignalEndsOpenStreamsWithAnErrorEventAndATerminatedBody) {
  std::signal(SIGPIPE, SIG_IGN);
  if (const std::string skip = missing_peer({"tokenizer-qwen3"}); !skip.empty())
    GTEST_SKIP() << skip;
  ASSERT_TRUE(fs::exists(binary())) << binary() << " is missing: build win-tarvo-server";
  testkit::TempDir root("shutdown-server");
  const fs::path model = root.path() / kModel;
  ASSERT_NO_FATAL_FAILURE(write_dense_checkpoint("qwen3_bf16", kVocab, model));
  // 3,000 tokens, the end-of-turn ids kept out, so the reply runs far past the signal.
  Json body = chat_body(kModel);
  body["max_tokens"] = 3000;
  body["stream"] = true;
  body["logit_bias"] = {{"151643", -100}, {"151645", -100}};

  struct Case {
    int signal;
    bool curl;  // else the OpenAI client
  } cases[] = {{SIGTERM, true}, {SIGTERM, false}, {SIGINT, true}};
  for (const Case& c : cases) {
    const std::string name = std::string(c.signal == SIGTERM ? "SIGTERM" : "SIGINT") + "-" +
                             (c.curl ? "curl" : "openai");
    SCOPED_TRACE(name);
    const fs::path h = root.path() / name;
    fs::create_directories(h);
    testkit::write_file(h / "request.json", body.dump());
    const fs::path out = h / "client.out", marker = h / "started";
    const std::string cmd =
        c.curl
            ? "curl -sS -N --max-time 120 -H 'Content-Type: application/json' -d @'" +
                  (h / "request.json").string() + "' http://127.0.0.1:%d/v1/chat/completions > '" +
                  out.string() + "' 2> '" + (h / "client.err").string() + "'; echo $? > '" +
                  (h / "client.rc").string() + "'"
            : "node '" +
                  (testkit::source_dir() / "win-tarvo-server/arch/testdata/openai_stream_cut.mjs")
                      .string() +
                  "' '" + openai_module().string() + "' http://127.0.0.1:%d/v1 '" +
                  (h / "request.json").string() + "' '" + marker.string() + "' > '" + out.string() +
                  "'";
    ServerProcess server(model, h, {});
    ASSERT_TRUE(server.wait_ready()) << server.log();
    std::string run_cmd = cmd;
    const std::string port = std::to_string(server.port());
    for (size_t at; (at = run_cmd.find("%d")) != std::string::npos;) run_cmd.replace(at, 2, port);
    std::jthread client([run_cmd] { (void)std::system(run_cmd.c_str()); });
    const bool started = wait_until(
        [&] {
          return c.curl ? fs::exists(out) &&
                              testkit::read_file(out).find("data: ") != std::string::npos
                        : fs::exists(marker);
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(started) << server.log();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(server.pid(), c.signal), 0);
    const int status = server.wait_exit(std::chrono::seconds(15));
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
    client.join();
    ASSERT_NE(status, -1) << "still running 15 s after the signal\n" << server.log();
    // The sanitizer build's own teardown takes about 1.6 s of this on a loaded machine.
    EXPECT_LT(secs, 6.0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << "status " << status;
    const std::string log = server.log();
    EXPECT_NE(log.find(std::string("[mlx-tarvo] ") + (c.signal == SIGTERM ? "SIGTERM" : "SIGINT") +
                       ": no new connections; ending 1 open stream(s)"),
              std::string::npos)
        << log;
    const std::string got = testkit::read_file(out);
    if (c.curl) {
      // curl fails with status 18 on a chunked body that is cut off.
      EXPECT_EQ(testkit::read_file(h / "client.rc"), "0\n") << testkit::read_file(h / "client.err");
      const std::string tail = std::string(kShutdownEvent) + "\n\ndata: [DONE]\n\n";
      ASSERT_GE(got.size(), tail.size());
      EXPECT_EQ(got.substr(got.size() - tail.size()), tail) << got.substr(0, 400);
      const ChatReply reply = read_chat_reply(got.substr(0, got.size() - tail.size()), true);
      EXPECT_FALSE(reply.content.empty());
      EXPECT_TRUE(reply.finish.empty()) << "the reply did not end by itself";
    } else {
      const Json r = Json::parse(got, nullptr, false);
      ASSERT_TRUE(r.is_object()) << got << log;
      EXPECT_GT(r["chunks"].get<int>(), 0);
      ASSERT_TRUE(r["error"].is_object()) << got;
      EXPECT_TRUE(r["error"]["api_error"].get<bool>()) << got;
      EXPECT_FALSE(r["error"]["connection_error"].get<bool>()) << got;
      EXPECT_NE(r["error"]["message"].get<std::string>().find("the server is shutting down"),
                std::string::npos)
          << got;
    }
  }
}

}  // namespace
}  // namespace quon::arch_peer
