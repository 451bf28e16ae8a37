// The real server program serving the tiny mixture-of-experts checkpoints with streamed experts:
// curl and the official OpenAI client get the same greedy completion as a direct run of the
// generator, and after a reload to the Mixtral checkpoint the same as that checkpoint's run.
#include <gtest/gtest.h>
#include <httplib.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "win-tarvo-server/arch/testdata/server_peer.h"
#include "win-tarvo-server/generate/arch_registry.h"

namespace quon {
namespace {

using arch_peer::binary;
using arch_peer::chat_body;
using arch_peer::curl_completion;
using arch_peer::direct;
namespace fs = std::filesystem;
using arch_peer::Json;
using arch_peer::missing_peer;
using arch_peer::openai_completion;
using arch_peer::ServerProcess;
using arch_peer::write_checkpoint;

class MoeServer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    const std::string missing = missing_peer({"tokenizer-qwen3", "tokenizer-llama3"});
    if (!missing.empty()) GTEST_SKIP() << missing;
    ASSERT_TRUE(fs::exists(binary())) << binary() << " is missing: build win-tarvo-server";
    install_arch_registry_lookup();
    qwen_ = root_.path() / "tiny-qwen3moe";
    mixtral_ = root_.path() / "tiny-mixtral";
    ASSERT_NO_FATAL_FAILURE(
        write_checkpoint("make_moe_checkpoint.py", "qwen3moe_q4", 151936, qwen_));
    ASSERT_NO_FATAL_FAILURE(
        write_checkpoint("make_moe_checkpoint.py", "mixtral_q4", 128256, mixtral_));
  }

  fs::path home(const std::string& name) {
    const fs::path h = root_.path() / name;
    fs::create_directories(h);
    return h;
  }

  testkit::TempDir root_{"moe-server"};
  fs::path qwen_, mixtral_;
};

// One start serves every check: the loads dominate the cost of the test. The experts are
// streamed, which gives the resident forward's logits bit for bit.
TEST_F(MoeServer, CurlAndTheClientGetTheDirectCompletionBeforeAndAfterAReloadToMixtral) {
  const Json qwen_body = chat_body("tiny-qwen3moe");
  const Json mixtral_body = chat_body("tiny-mixtral");
  const std::string want_qwen = direct(qwen_, qwen_body);
  const std::string want_mixtral = direct(mixtral_, mixtral_body);
  ASSERT_FALSE(want_qwen.empty());
  ASSERT_FALSE(want_mixtral.empty());
  ASSERT_NE(want_qwen, want_mixtral);
  const fs::path h = home("server");
  ServerProcess server(qwen_, h, {"QETA_MOE_STREAM=1", "QETA_RELOAD=1"});
  ASSERT_TRUE(server.wait_ready()) << server.log();
  EXPECT_EQ(curl_completion(server, qwen_body, h), want_qwen) << server.log();
  Json client = openai_completion(server, qwen_body, h);
  EXPECT_EQ(client.value("whole", ""), want_qwen) << client.dump();
  EXPECT_EQ(client.value("streamed", ""), want_qwen) << client.dump();

  httplib::Client c("127.0.0.1", server.port());
  c.set_read_timeout(120, 0);
  auto r = c.Post("/api/v1/models/reload", Json{{"model", mixtral_.string()}}.dump(),
                  "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body << server.log();
  EXPECT_EQ(curl_completion(server, mixtral_body, h), want_mixtral) << server.log();
  client = openai_completion(server, mixtral_body, h);
  EXPECT_EQ(client.value("whole", ""), want_mixtral) << client.dump();
  EXPECT_EQ(client.value("streamed", ""), want_mixtral) << client.dump();
  const std::string log = server.log();
  EXPECT_NE(log.find("[moe-stream] ready"), std::string::npos) << log;
  EXPECT_NE(log.find("[expert-cache] "), std::string::npos) << log;
}

}  // namespace
}  // namespace quon
