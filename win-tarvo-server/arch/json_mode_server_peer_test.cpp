// JSON mode on the real server program with the tiny Qwen 3 and Llama checkpoints and their
// real tokenizers: twenty sampled requests each, whole and streamed, half of them with a bias
// toward the tokens of a small object and toward long runs of spaces. Every reply that ends
// "stop" is one JSON object by an independent parser; a reply ends "length" only when the limit
// cut it, and then it is not a whole value; no run of whitespace is longer than the bound.
#include <gtest/gtest.h>
#include <httplib.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "win-tarvo-server/arch/testdata/server_peer.h"
#include "win-tarvo-server/sample/response_format.h"
#include "win-tarvo-server/tokenizer/tokenizer.h"

namespace quon {
namespace {

namespace fs = std::filesystem;
using arch_peer::binary;
using arch_peer::ChatReply;
using arch_peer::Json;
using arch_peer::missing_peer;
using arch_peer::read_chat_reply;
using arch_peer::ServerProcess;
using arch_peer::write_dense_checkpoint;

// The longest run of JSON whitespace bytes anywhere in the text.
size_t longest_space_run(const std::string& text) {
  size_t best = 0, run = 0;
  for (char c : text) {
    run = (c == ' ' || c == '\n' || c == '\t' || c == '\r') ? run + 1 : 0;
    best = std::max(best, run);
  }
  return best;
}

struct Fixture {
  const char* name;
  const char* variant;
  int vocab;
  const char* tokenizer;
};

void check_json_mode(const Fixture& f, const fs::path& root) {
  SCOPED_TRACE(f.name);
  const fs::path model = root / f.name;
  ASSERT_NO_FATAL_FAILURE(write_dense_checkpoint(f.variant, f.vocab, model));
  // The bias pulls toward the pieces of {"a": 1, "b": [true, null]} and toward a token of many
  // spaces, which the bound must keep from padding the reply.
  const Tokenizer tokenizer = Tokenizer::from_file((model / "tokenizer.json").string());
  Json bias = Json::object();
  for (const char* piece : {"{", "}", "\"a\"", ":", " 1", ",", " \"b\"", " [", "true", " null", "]",
                            "\n", "                "}) {
    for (int32_t id : tokenizer.encode(piece)) bias[std::to_string(id)] = 12;
  }
  const fs::path home = root / (std::string(f.name) + " home");
  fs::create_directories(home);
  ServerProcess server(model, home, {});
  ASSERT_TRUE(server.wait_ready()) << server.log();
  httplib::Client client("127.0.0.1", server.port());
  client.set_read_timeout(300, 0);
  int stopped = 0;
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    const bool streamed = i % 2 == 1;
    const bool biased = i % 4 >= 2;
    const int limit = 48;
    Json body = {{"model", f.name},
                 {"messages", {{{"role", "user"}, {"content", "Describe a cat as JSON."}}}},
                 {"response_format", {{"type", "json_object"}}},
                 {"temperature", 1.0},
                 {"seed", 100 + i},
                 {"max_tokens", limit},
                 {"stream", streamed}};
    if (streamed) body["stream_options"] = {{"include_usage", true}};
    if (biased) body["logit_bias"] = bias;
    auto res = client.Post("/v1/chat/completions", body.dump(), "application/json");
    ASSERT_TRUE(res) << server.log();
    ASSERT_EQ(res->status, 200) << res->body;
    const ChatReply r = read_chat_reply(res->body, streamed);
    EXPECT_LE(longest_space_run(r.content), kJsonMaxWhitespaceRun) << r.content;
    EXPECT_LE(r.completion_tokens, limit);
    if (r.content.empty()) {
      // The model opened a reasoning block and never closed it.
      EXPECT_EQ(r.finish, "length");
      continue;
    }
    EXPECT_EQ(r.content.front(), '{') << r.content;
    if (r.finish == "stop") {
      ++stopped;
      const Json parsed = Json::parse(r.content, nullptr, false);
      EXPECT_TRUE(parsed.is_object()) << r.content;
    } else {
      EXPECT_EQ(r.finish, "length") << r.content;
      EXPECT_EQ(r.completion_tokens, limit) << r.content;
      EXPECT_FALSE(Json::accept(r.content)) << r.content;
      EXPECT_TRUE(json_prefix(r.content).valid) << r.content;
    }
  }
  std::printf("[json-mode] %s: %d of 20 replies closed their object (\"stop\"), %d cut\n", f.name,
              stopped, 20 - stopped);
  // Most of the biased requests close their object within the limit.
  EXPECT_GE(stopped, 5) << server.log();
}

TEST(JsonModeServer, RepliesAreOneObjectEndingStopOrCutByTheLimit) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::string missing = missing_peer({"tokenizer-qwen3", "tokenizer-llama3"});
  if (!missing.empty()) GTEST_SKIP() << missing;
  ASSERT_TRUE(fs::exists(binary())) << binary() << " is missing: build win-tarvo-server";
  testkit::TempDir root("json-mode");
  check_json_mode({"tiny-qwen3", "qwen3_bf16", 151936, "tokenizer-qwen3"}, root.path());
  check_json_mode({"tiny-llama", "llama_bf16", 128256, "tokenizer-llama3"}, root.path());
}

}  // namespace
}  // namespace quon
