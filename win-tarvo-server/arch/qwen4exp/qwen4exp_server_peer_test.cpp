// The real server program serving tiny generated Qwen4Exp checkpoints with the real Qwen 3
// tokenizer: curl and the official OpenAI client, whole and streamed, get the completion of a
// direct run of the generator; a reload to a second checkpoint answers as that one's direct run;
// a configuration without the hyper-connection count is refused at load; and with expert stacks
// far larger than the rest of the model the server's peak resident size follows the expert
// cache, not the stacks.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "win-tarvo-server/arch/qwen38/testdata/fixture_cache.h"
#include "win-tarvo-server/arch/testdata/server_peer.h"
#include "win-tarvo-server/generate/arch_registry.h"

namespace quon::arch_peer {
namespace {

constexpr int kVocab = 151936;        // rows for every id of the Qwen 3 tokenizer
constexpr int kLayers = 3, kCap = 8;  // the expert cap: max(4 k with k = 2, the default of 8)

fs::path testdata() { return testkit::source_dir() / "win-tarvo-server/arch/qwen4exp/testdata"; }

Json question(const std::string& model, int max_tokens) {
  Json body = chat_body(model);
  body["max_tokens"] = max_tokens;
  return body;
}

// One generated checkpoint in a folder named after it (the served name is the folder's).
fs::path checkpoint(const std::string& name, const std::string& args) {
  const fs::path gen = testdata() / "make_qwen4exp_checkpoint.py";
  const std::string key =
      testkit::read_file(gen) + testkit::read_file(testdata() / "ref_moe_ple.py") +
      testkit::read_file(testkit::source_dir() /
                         "win-tarvo-server/arch/testdata/make_dense_checkpoint.py") +
      args;
  return fixture_cache::cached(name + "-served", key,
                               [&](const fs::path& scratch, const fs::path&) {
                                 const std::string cmd = "/usr/bin/python3 '" + gen.string() +
                                                         "' '" + (scratch / name).string() +
                                                         "' --vocab " + std::to_string(kVocab) +
                                                         " --no-expected " + args;
                                 ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
                               }) /
         name;
}

// Bytes of the tensors in the shards whose names contain `needle`, and of all the others.
struct Split {
  uint64_t matching = 0, rest = 0;
};
Split split_bytes(const fs::path& dir, const std::string& needle) {
  Split s;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() != ".safetensors") continue;
    std::FILE* f = std::fopen(e.path().c_str(), "rb");
    uint64_t n = 0;
    EXPECT_EQ(std::fread(&n, 8, 1, f), 1u);
    std::string header(n, '\0');
    EXPECT_EQ(std::fread(header.data(), 1, n, f), n);
    std::fclose(f);
    const Json tensors = Json::parse(header);
    for (const auto& [name, t] : tensors.items()) {
      if (name == "__metadata__") continue;
      const uint64_t bytes =
          t["data_offsets"][1].get<uint64_t>() - t["data_offsets"][0].get<uint64_t>();
      (name.find(needle) != std::string::npos ? s.matching : s.rest) += bytes;
    }
  }
  return s;
}

uint64_t vm_hwm_bytes(pid_t pid) {
  const std::string status = testkit::read_file("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("VmHWM:");
  if (at == std::string::npos) return 0;
  return std::strtoull(status.c_str() + at + 6, nullptr, 10) * 1024;
}

class Qwen4ExpServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::signal(SIGPIPE, SIG_IGN);
    skip_ = missing_peer({"tokenizer-qwen3"});
    if (!skip_.empty()) return;
    install_arch_registry_lookup();
    root_ = std::make_unique<testkit::TempDir>("qwen4exp-server");
    a_ = checkpoint("tiny-qwen4exp", "--seed 41");
    b_ = checkpoint("tiny-qwen4exp-b", "--seed 42");
  }
  static void TearDownTestSuite() { root_.reset(); }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(fs::exists(binary())) << binary() << " is missing: build win-tarvo-server";
    ASSERT_TRUE(root_ != nullptr);
  }

  fs::path home(const std::string& name) {
    const fs::path h = root_->path() / name;
    fs::create_directories(h);
    return h;
  }

  static inline std::string skip_;
  static inline std::unique_ptr<testkit::TempDir> root_;
  static inline fs::path a_, b_;
};

TEST_F(Qwen4ExpServer, CurlAndClientAnswerAsTheDirectRun) {
  const Json body = question("tiny-qwen4exp", 12);
  const std::string want = direct(a_, body);
  ASSERT_FALSE(want.empty());
  const fs::path h = home("serve");
  ServerProcess server(a_, h, {});
  ASSERT_TRUE(server.wait_ready()) << server.log();
  EXPECT_EQ(curl_completion(server, body, h), want) << server.log();
  const Json client = openai_completion(server, body, h);
  ASSERT_TRUE(client.is_object()) << server.log();
  EXPECT_EQ(client.value("whole", ""), want) << client.dump();
  EXPECT_EQ(client.value("streamed", ""), want) << client.dump();
}

// The checkpoint's full-attention layer serves 512 positions (its indexer_budget). A request that
// would run past them ends there with the tokens generated, whole and streamed, as a reply cut
// by its token limit; a prompt that leaves no room is refused before any work.
TEST_F(Qwen4ExpServer, ARequestPastTheIndexerBudgetEndsThereWithItsTokens) {
  constexpr int kBudget = 512, kRoom = 12;
  const ServerState state = load_model_state(a_.string());
  auto prompt_tokens = [&](const Json& body) {
    const ChatRequest r = parse_chat_request(quon::json::parse(body.dump()),
                                             state.generation_prompt, state.chat_format);
    return static_cast<int>(state.tokenizer.encode(r.generate.prompt).size());
  };
  // A question padded with words until the prompt holds `n` tokens.
  auto padded = [&](int n, int max_tokens) {
    Json body = question("tiny-qwen4exp", max_tokens);
    std::string text = "Name three colours.";
    for (int have = prompt_tokens(body); have < n; have = prompt_tokens(body)) {
      for (int i = have; i < n; ++i) text += " a";
      body["messages"][0]["content"] = text;
    }
    EXPECT_EQ(prompt_tokens(body), n) << "the padding does not give one token a word";
    return body;
  };
  const Json past = padded(kBudget - kRoom, 200);
  const std::string want = greedy_text(state, padded(kBudget - kRoom, kRoom));
  ASSERT_FALSE(want.empty());

  const fs::path h = home("budget");
  ServerProcess server(a_, h, {});
  ASSERT_TRUE(server.wait_ready()) << server.log();
  httplib::Client c("127.0.0.1", server.port());
  c.set_read_timeout(300, 0);
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "whole");
    Json body = past;
    body["stream"] = stream;
    if (stream) body["stream_options"] = {{"include_usage", true}};
    auto r = c.Post("/v1/chat/completions", body.dump(), "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body << server.log();
    const ChatReply reply = read_chat_reply(r->body, stream);
    EXPECT_EQ(reply.content, want);
    EXPECT_EQ(reply.finish, "length");
    if (!stream || reply.completion_tokens >= 0) {
      EXPECT_EQ(reply.completion_tokens, kRoom);
    }
  }
  const Json client = openai_completion(server, past, h);
  EXPECT_EQ(client.value("whole", ""), want) << client.dump();
  EXPECT_EQ(client.value("streamed", ""), want) << client.dump();
  EXPECT_NE(server.log().find("qwen4_exp: context > indexer_budget needs the QSA indexer (not "
                              "implemented): 500 prompt tokens"),
            std::string::npos)
      << server.log();

  for (int n : {kBudget, kBudget + 1}) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = c.Post("/v1/chat/completions", padded(n, 1).dump(), "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << n;
    const Json e = Json::parse(r->body, nullptr, false);
    EXPECT_EQ(e["error"]["code"], "context_length_exceeded") << r->body;
    EXPECT_NE(e["error"]["message"].get<std::string>().find("indexer_budget of 512"),
              std::string::npos)
        << r->body;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  }
}

// Both checkpoints share every tensor name and shape, so experts kept from the first would be
// served for the second without a reset at the load. The second one's reference is a server
// that never held the first, and the direct run after the first's in this process.
TEST_F(Qwen4ExpServer, AReloadToASecondCheckpointAnswersAsItsOwnReference) {
  const Json body_a = question("tiny-qwen4exp", 10);
  const Json body_b = question("tiny-qwen4exp-b", 10);
  std::string want_b;
  {
    const fs::path h = home("fresh-b");
    ServerProcess fresh(b_, h, {});
    ASSERT_TRUE(fresh.wait_ready()) << fresh.log();
    want_b = curl_completion(fresh, body_b, h);
  }
  const std::string want_a = direct(a_, body_a);
  ASSERT_FALSE(want_b.empty());
  ASSERT_NE(want_a, want_b);
  EXPECT_EQ(direct(b_, body_b), want_b);

  const fs::path h = home("reload");
  ServerProcess server(a_, h, {"QETA_RELOAD=1"});
  ASSERT_TRUE(server.wait_ready()) << server.log();
  EXPECT_EQ(curl_completion(server, body_a, h), want_a) << server.log();
  httplib::Client c("127.0.0.1", server.port());
  c.set_read_timeout(300, 0);
  auto r = c.Post("/api/v1/models/reload", Json{{"model", b_.string()}}.dump(), "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body << server.log();
  EXPECT_EQ(curl_completion(server, body_b, h), want_b) << server.log();
}

TEST_F(Qwen4ExpServer, AConfigurationWithoutTheStreamCountIsRefused) {
  const fs::path dir = root_->path() / "no-hc";
  fs::create_directories(dir);
  for (const auto& e : fs::directory_iterator(a_)) {
    if (e.path().filename() != "config.json")
      fs::create_symlink(e.path(), dir / e.path().filename());
  }
  Json config = Json::parse(testkit::read_file(a_ / "config.json"));
  config["text_config"].erase("hc_count");
  testkit::write_file(dir / "config.json", config.dump());
  const fs::path h = home("no-hc-home");
  ServerProcess server(dir, h, {});
  // The server stays up without a model and says so on its status route.
  std::string status;
  for (int i = 0; i < 1200 && status != "error" && status != "ready"; ++i) {
    httplib::Client c("127.0.0.1", server.port());
    c.set_connection_timeout(1, 0);
    if (auto health = c.Get("/health")) status = Json::parse(health->body).value("status", "");
    if (status != "error") std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(status, "error") << server.log();
  EXPECT_NE(server.log().find("initial load FAILED: qwen4_exp: config has no qwen4 block "
                              "(hc_count missing?)"),
            std::string::npos)
      << server.log();
}

// The peak resident size of a server answering from a checkpoint whose expert stacks dwarf the
// rest stays within what the same server reaches on small stacks (the process, the dense part)
// plus the expert cache's experts and a slack; the stacks themselves are never read whole.
TEST_F(Qwen4ExpServer, PeakMemoryFollowsTheExpertCacheNotTheStacks) {
  const fs::path big =
      checkpoint("tiny-qwen4exp-wide", "--seed 43 --experts 128 --expert-width 2048");
  const Split wide = split_bytes(big, "switch_mlp");
  const Split small = split_bytes(a_, "switch_mlp");
  ASSERT_GT(wide.matching, 4 * wide.rest);
  const uint64_t per_expert = wide.matching / (128 * kLayers);
  const uint64_t cache_bytes = per_expert * kCap * kLayers;
  constexpr uint64_t kSlack = 24ull << 20;
  // A longer prompt: every chunk of the expert block reaches new experts.
  Json body = question("x", 8);
  body["messages"][0]["content"] =
      "List the colours of the rainbow in order, then name three animals and three rivers.";

  // Quarantined frees would hold every expert buffer ever read under the address sanitizer.
  struct SanitizerOptions {
    std::string saved;
    bool had = false;
    SanitizerOptions() {
      const char* v = std::getenv("ASAN_OPTIONS");
      had = v != nullptr;
      saved = had ? v : "";
      const std::string next = (saved.empty() ? "" : saved + ":") + "quarantine_size_mb=0";
      setenv("ASAN_OPTIONS", next.c_str(), 1);
    }
    ~SanitizerOptions() {
      if (had) {
        setenv("ASAN_OPTIONS", saved.c_str(), 1);
      } else {
        unsetenv("ASAN_OPTIONS");
      }
    }
  } sanitizer_options;
  uint64_t peak[2] = {0, 0};
  const fs::path dirs[2] = {a_, big};
  std::string logs;
  for (int i = 0; i < 2; ++i) {
    body["model"] = dirs[i].filename().string();
    const fs::path h = home("hwm-" + std::to_string(i));
    ServerProcess server(dirs[i], h, {});
    ASSERT_TRUE(server.wait_ready()) << server.log();
    EXPECT_FALSE(curl_completion(server, body, h).empty());
    peak[i] = vm_hwm_bytes(server.pid());
    logs += server.log();
  }
  const uint64_t bound = peak[0] + (wide.rest - small.rest) + cache_bytes + kSlack;
  std::printf(
      "[qwen4exp peak] expert stacks %.1f MiB, non-expert %.1f MiB, cache experts %.1f MiB "
      "(%d a layer), small-stack server VmHWM %.1f MiB, slack %.1f MiB: bound %.1f MiB, "
      "VmHWM %.1f MiB\n",
      wide.matching / 1048576.0, wide.rest / 1048576.0, cache_bytes / 1048576.0, kCap,
      peak[0] / 1048576.0, kSlack / 1048576.0, bound / 1048576.0, peak[1] / 1048576.0);
  ASSERT_GT(peak[0], 0u);
  EXPECT_LT(peak[1], bound) << logs;
  EXPECT_LT(bound, peak[0] + wide.matching / 2) << "the bound would not tell the stacks apart";
}

}  // namespace
}  // namespace quon::arch_peer
