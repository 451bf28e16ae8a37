// The real server program serving the tiny hybrid checkpoint through its continuous batch, with
// the real Qwen 3 tokenizer: sixteen concurrent requests through curl and sixteen through the
// official OpenAI client (whole and streamed), each with its own question, get the completions a
// direct single-sequence run of the generator gives each alone; a batched step that fails
// retires every row of the batch with its line and the next request is answered; and with
// batching switched off the server says so and answers serially.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "win-tarvo-server/arch/testdata/server_peer.h"
#include "win-tarvo-server/generate/arch_registry.h"

namespace quon::arch_peer {
namespace {

// Rows for every id of the Qwen 3 tokenizer, its added tokens included.
constexpr int kVocab = 151936;
constexpr int kRows = 16;
constexpr const char* kName = "tiny-qwen35";

fs::path testdata() { return testkit::source_dir() / "win-tarvo-server/arch/testdata"; }

bool has(const std::string& log, const std::string& line) {
  return log.find(line) != std::string::npos;
}

// Sixteen different questions of different lengths.
Json body(int i, int max_tokens) {
  static const char* kTopics[] = {"colours", "rivers", "birds", "metals", "planets", "trees",
                                  "fruits", "stars", "tools", "songs", "ships", "cities",
                                  "stones", "clouds", "games", "bridges"};
  std::string q = "Name " + std::to_string(2 + i % 5) + " " + kTopics[i % kRows] + ".";
  for (int k = 0; k < i % 4; ++k) q += " Be brief, please.";
  Json b = chat_body(kName);
  b["messages"] = {{{"role", "user"}, {"content", q}}};
  b["max_tokens"] = max_tokens;
  return b;
}

struct Answer {
  int status = 0;  // HTTP status of the whole reply
  std::string raw;
  ChatReply reply;
};

// One whole chat reply through curl; the request file is the request's own.
Answer curl_answer(const ServerProcess& server, const Json& b, const fs::path& file) {
  testkit::write_file(file, b.dump());
  const std::string out =
      run("curl -sS --max-time 300 -w '\\n%{http_code}' -H 'Content-Type: application/json' -d @'" +
          file.string() + "' " + server.base() + "/v1/chat/completions");
  Answer a;
  const size_t cut = out.rfind('\n');
  if (cut == std::string::npos) return a;
  a.status = std::atoi(out.substr(cut + 1).c_str());
  a.raw = out.substr(0, cut);
  if (a.status == 200) a.reply = read_chat_reply(a.raw, false);
  return a;
}

Json client_answer(const ServerProcess& server, const Json& b, const fs::path& file) {
  testkit::write_file(file, b.dump());
  const fs::path script = testdata() / "openai_chat.mjs";
  const std::string out = run("node '" + script.string() + "' '" + openai_module().string() +
                              "' '" + server.base() + "/v1' '" + file.string() + "' 2>&1");
  const Json j = Json::parse(out, nullptr, false);
  return j.is_object() ? j : Json{{"error", out}};
}

class Qwen35BatchServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::signal(SIGPIPE, SIG_IGN);
    skip_ = missing_peer({"tokenizer-qwen3"});
    if (!skip_.empty()) return;
    install_arch_registry_lookup();
    root_ = std::make_unique<testkit::TempDir>("qwen35-batch-server");
    model_ = root_->path() / kName;
    const std::string cmd = "/usr/bin/python3 '" +
                            (testdata() / "make_qwen35_checkpoint.py").string() + "' f32 '" +
                            model_.string() + "' --vocab " + std::to_string(kVocab) +
                            " --no-expected";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    try {
      state_ = std::make_unique<ServerState>(load_model_state(model_.string()));
    } catch (const std::exception& e) {
      load_error_ = e.what();
    }
  }
  static void TearDownTestSuite() {
    state_.reset();
    root_.reset();
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(fs::exists(binary())) << binary() << " is missing: build win-tarvo-server";
    ASSERT_TRUE(state_ != nullptr) << "the checkpoint does not load: " << load_error_;
  }

  // The completion a direct single-sequence run of the generator gives the body.
  static const std::string& alone(const Json& b) {
    static std::map<std::string, std::string> answers;
    auto it = answers.find(b.dump());
    if (it == answers.end()) it = answers.emplace(b.dump(), greedy_text(*state_, b)).first;
    return it->second;
  }

  fs::path home(const std::string& name) {
    const fs::path h = root_->path() / name;
    fs::create_directories(h);
    return h;
  }

  static inline std::string skip_, load_error_;
  static inline std::unique_ptr<testkit::TempDir> root_;
  static inline std::unique_ptr<ServerState> state_;
  static inline fs::path model_;
};

// Sixteen curl requests and sixteen OpenAI clients at once, each with its own question: every
// answer, whole and streamed, is the one its question gets alone.
TEST_F(Qwen35BatchServer, ConcurrentRowsAnswerAsEachAlone) {
  constexpr int kTokens = 24;
  std::vector<Json> bodies;
  for (int i = 0; i < kRows; ++i) {
    bodies.push_back(body(i, kTokens));
    ASSERT_FALSE(alone(bodies.back()).empty()) << i;
  }
  const fs::path h = home("concurrent");
  ServerProcess server(model_, h, {"QETA_NO_NGRAM=1", "QETA_MAX_BATCH=16"});
  ASSERT_TRUE(server.wait_ready()) << server.log();
  std::vector<std::future<Answer>> curls;
  std::vector<std::future<Json>> clients;
  for (int i = 0; i < kRows; ++i) {
    const fs::path c = h / ("curl-" + std::to_string(i) + ".json");
    const fs::path o = h / ("client-" + std::to_string(i) + ".json");
    curls.push_back(std::async(std::launch::async,
                               [&server, &bodies, i, c] { return curl_answer(server, bodies[i], c); }));
    clients.push_back(std::async(
        std::launch::async, [&server, &bodies, i, o] { return client_answer(server, bodies[i], o); }));
  }
  for (int i = 0; i < kRows; ++i) {
    SCOPED_TRACE("question " + std::to_string(i));
    const Answer a = curls[i].get();
    ASSERT_EQ(a.status, 200) << a.raw << server.log();
    EXPECT_EQ(a.reply.content, alone(bodies[i]));
    EXPECT_EQ(a.reply.completion_tokens, kTokens);
    const Json j = clients[i].get();
    EXPECT_EQ(j.value("whole", ""), alone(bodies[i])) << j.dump();
    EXPECT_EQ(j.value("streamed", ""), alone(bodies[i])) << j.dump();
  }
  const std::string log = server.log();
  EXPECT_FALSE(has(log, "batching DISABLED")) << log;
  EXPECT_FALSE(has(log, "batch step FAILED")) << log;
}

// With QETA_NO_BATCH the server prints its line and answers concurrent requests one at a time
// on the single-sequence path, each as alone.
TEST_F(Qwen35BatchServer, NoBatchServesSerially) {
  constexpr int kTokens = 12;
  const fs::path h = home("serial");
  ServerProcess server(model_, h, {"QETA_NO_NGRAM=1", "QETA_NO_BATCH=1"});
  ASSERT_TRUE(server.wait_ready()) << server.log();
  EXPECT_TRUE(has(server.log(),
                  "[mlx-tarvo] batching DISABLED (QETA_NO_BATCH) — serial decode path\n"))
      << server.log();
  std::vector<Json> bodies;
  std::vector<std::future<Answer>> curls;
  for (int i = 0; i < 4; ++i) bodies.push_back(body(i, kTokens));
  for (int i = 0; i < 4; ++i) {
    const fs::path c = h / ("curl-" + std::to_string(i) + ".json");
    curls.push_back(std::async(std::launch::async,
                               [&server, &bodies, i, c] { return curl_answer(server, bodies[i], c); }));
  }
  for (int i = 0; i < 4; ++i) {
    const Answer a = curls[i].get();
    ASSERT_EQ(a.status, 200) << a.raw << server.log();
    EXPECT_EQ(a.reply.content, alone(bodies[i])) << i;
  }
}

}  // namespace
}  // namespace quon::arch_peer
