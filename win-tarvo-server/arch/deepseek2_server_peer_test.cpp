// The real server program serving the tiny DeepSeek-V2 checkpoints with the DeepSeek tokenizer:
// curl and the official OpenAI client get the same greedy completion as a direct run of the
// generator, before and after a reload from the V2-shaped checkpoint to the V2-Lite-shaped one
// (another rotary scaling).
#include <gtest/gtest.h>
#include <httplib.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "win-tarvo-server/arch/testdata/server_peer.h"
#include "win-tarvo-server/generate/arch_registry.h"

namespace quon {
namespace {

namespace fs = std::filesystem;
using arch_peer::binary;
using arch_peer::chat_body;
using arch_peer::curl_completion;
using arch_peer::direct;
using arch_peer::Json;
using arch_peer::missing_peer;
using arch_peer::openai_completion;
using arch_peer::ServerProcess;
using arch_peer::write_checkpoint;

// Rows for every id of the DeepSeek tokenizer, its added tokens included.
constexpr int kVocab = 129280;

TEST(Deepseek2Server, CurlAndTheClientGetTheDirectCompletionBeforeAndAfterAReload) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::string missing = missing_peer({"tokenizer-deepseek_v3"});
  if (!missing.empty()) GTEST_SKIP() << missing;
  if (std::system("/usr/bin/python3 -c 'import torch' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3 with torch not found (the checkpoint generator needs it)";
  }
  ASSERT_TRUE(fs::exists(binary())) << binary() << " is missing: build win-tarvo-server";
  install_arch_registry_lookup();
  testkit::TempDir root("deepseek2-server");
  const fs::path v2 = root.path() / "tiny-deepseek2";
  const fs::path lite = root.path() / "tiny-deepseek2-lite";
  ASSERT_NO_FATAL_FAILURE(write_checkpoint("make_deepseek2_checkpoint.py", "v2", kVocab, v2));
  ASSERT_NO_FATAL_FAILURE(write_checkpoint("make_deepseek2_checkpoint.py", "lite", kVocab, lite));
  const Json v2_body = chat_body("tiny-deepseek2");
  const Json lite_body = chat_body("tiny-deepseek2-lite");
  const std::string want_v2 = direct(v2, v2_body);
  const std::string want_lite = direct(lite, lite_body);
  ASSERT_FALSE(want_v2.empty());
  ASSERT_NE(want_v2, want_lite);

  const fs::path h = root.path() / "server";
  fs::create_directories(h);
  ServerProcess server(v2, h, {"QETA_RELOAD=1"});
  ASSERT_TRUE(server.wait_ready()) << server.log();
  EXPECT_EQ(curl_completion(server, v2_body, h), want_v2) << server.log();
  Json client = openai_completion(server, v2_body, h);
  EXPECT_EQ(client.value("whole", ""), want_v2) << client.dump();
  EXPECT_EQ(client.value("streamed", ""), want_v2) << client.dump();

  httplib::Client c("127.0.0.1", server.port());
  c.set_read_timeout(120, 0);
  auto r =
      c.Post("/api/v1/models/reload", Json{{"model", lite.string()}}.dump(), "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body << server.log();
  EXPECT_EQ(curl_completion(server, lite_body, h), want_lite) << server.log();
  client = openai_completion(server, lite_body, h);
  EXPECT_EQ(client.value("whole", ""), want_lite) << client.dump();
  EXPECT_EQ(client.value("streamed", ""), want_lite) << client.dump();
}

}  // namespace
}  // namespace quon
