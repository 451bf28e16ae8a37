// The official OpenAI client against the real route groups serving the engine's tiny test
// architecture: whole, streamed and stream-helper replies equal a direct greedy generation.
#include <gtest/gtest.h>
#include <httplib.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "testkit/temp_home.h"
#include "win-tarvo-server/generate/engine/generate.h"
#include "win-tarvo-server/generate/engine/testdata/tiny_arch.h"
#include "win-tarvo-server/runtime/engine_batch.h"
#include "win-tarvo-server/runtime/server_run.h"

namespace quon {
namespace {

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

TEST(ChatRoutesPeer, OfficialClientGetsTheGreedyCompletion) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::filesystem::path root = testkit::source_dir();
  const std::filesystem::path module = root / "tests/ref/node_modules/openai";
  if (!std::filesystem::exists(module)) {
    GTEST_SKIP() << "reference packages not installed (tests/ref/node_modules is missing)";
  }
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node not found";

  tiny::register_arch();
  set_model_loader([](const LoadRequest&) {
    ServerState s;
    s.weights = tiny::fixture().weights;
    s.config = tiny::config();
    s.tokenizer = tiny::tokenizer();
    s.model_dir = "/models/tiny-chat";
    s.chat_format.user = {"", ""};
    s.chat_format.system = {"", ""};
    s.chat_format.assistant_open = "";
    s.chat_format.assistant_close = "";
    return s;
  });
  install_engine_batch();
  {
    InferenceWorker worker(2);
    worker.start("tiny");
    ASSERT_EQ(worker.lifecycle(), Lifecycle::ready) << worker.last_error();
    httplib::Server server;
    configure_http_server(server);
    register_route_groups(server, worker, ServerConfig{});
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread listener([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    const tiny::Case& c = tiny::fixture().get("short");
    GenerateRequest direct;
    direct.prompt = c.prompt;
    direct.max_tokens = c.max_tokens;
    direct.top_k = 1;
    std::string expected;
    ASSERT_EQ(worker.run_on_worker_sync([&] {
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
        "node '" + (root / "win-tarvo-server/chat/testdata/openai_chat_client.mjs").string() +
        "' '" + module.string() + "' http://127.0.0.1:" + std::to_string(port) + "/v1 " + c.prompt +
        " " + std::to_string(c.max_tokens);
    const std::string out = run_command(cmd);
    server.stop();
    listener.join();

    auto got = nlohmann::json::parse(out, nullptr, false);
    ASSERT_TRUE(got.is_object()) << cmd << "\n" << out;
    EXPECT_EQ(got["whole"], expected);
    EXPECT_EQ(got["streamed"], expected);
    EXPECT_EQ(got["helper"], expected);
    EXPECT_EQ(got["whole_finish"], "length");
    EXPECT_EQ(got["streamed_finish"], "length");
    EXPECT_EQ(got["helper_finish"], "length");
    EXPECT_EQ(got["models"], nlohmann::json::parse(R"(["tiny-chat"])"));
  }
  set_batch_engine(nullptr);
  set_model_loader(nullptr);
}

}  // namespace
}  // namespace quon
