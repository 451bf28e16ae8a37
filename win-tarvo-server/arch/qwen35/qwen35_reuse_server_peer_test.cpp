// The real server program reusing a prompt prefix across requests for the tiny hybrid
// checkpoint with the real Qwen 3 tokenizer, in blocks of 16 tokens: a prompt of 39 tokens
// publishes its first 32, a second prompt that starts with them restores both blocks (the
// reply's usage and the STAT line say so) and answers as a server without reuse does; after a
// reload nothing is restored; and a snapshot root that others may write keeps reuse off with
// its line while requests are still answered.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "win-tarvo-server/arch/testdata/server_peer.h"

namespace quon::arch_peer {
namespace {

constexpr int kVocab = 151936;
constexpr const char* kName = "tiny-qwen35";
// 39 tokens with the chat template; the second question goes on where the first one ends.
constexpr const char* kFirst =
    "Please list five rivers of Europe and five rivers of Asia, with one short line on each "
    "river and where it flows, in plain words for a child.";
constexpr const char* kMore = " And then name two lakes.";

fs::path testdata() { return testkit::source_dir() / "win-tarvo-server/arch/testdata"; }

Json question(const std::string& text) {
  Json b = chat_body(kName);
  b["messages"] = {{{"role", "user"}, {"content", text}}};
  b["max_tokens"] = 12;
  return b;
}

// The whole reply of one request through curl, parsed.
Json ask(const ServerProcess& server, const Json& body, const fs::path& file) {
  testkit::write_file(file, body.dump());
  const std::string out =
      run("curl -sS --max-time 300 -H 'Content-Type: application/json' -d @'" + file.string() +
          "' " + server.base() + "/v1/chat/completions");
  const Json j = Json::parse(out, nullptr, false);
  return j.is_object() ? j : Json{{"error", out}};
}

std::string content(const Json& reply) {
  if (!reply.contains("choices")) return "(no reply: " + reply.dump() + ")";
  return reply["choices"][0]["message"].value("content", "");
}

bool has(const std::string& log, const std::string& line) {
  return log.find(line) != std::string::npos;
}

class Qwen35ReuseServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::signal(SIGPIPE, SIG_IGN);
    skip_ = missing_peer({"tokenizer-qwen3"});
    if (!skip_.empty()) return;
    root_ = std::make_unique<testkit::TempDir>("qwen35-reuse-server");
    model_ = root_->path() / kName;
    const std::string cmd =
        "/usr/bin/python3 '" + (testdata() / "make_qwen35_checkpoint.py").string() + "' f32 '" +
        model_.string() + "' --vocab " + std::to_string(kVocab) + " --no-expected";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  static void TearDownTestSuite() { root_.reset(); }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(fs::exists(binary())) << binary() << " is missing: build win-tarvo-server";
  }

  // A home of the test's own; its "tmp" is the server's TMPDIR, private unless asked otherwise.
  fs::path home(const std::string& name, fs::perms tmp_mode = fs::perms::owner_all) {
    const fs::path h = root_->path() / name;
    fs::create_directories(h / "tmp" / "qeta-kv-reuse");
    fs::permissions(h / "tmp" / "qeta-kv-reuse", tmp_mode);
    return h;
  }

  static inline std::string skip_;
  static inline std::unique_ptr<testkit::TempDir> root_;
  static inline fs::path model_;
};

TEST_F(Qwen35ReuseServer, ASharedPrefixIsRestoredAndAnswersAsWithoutReuse) {
  const fs::path cold_home = home("cold");
  ServerProcess cold(model_, cold_home,
                     {"QETA_NO_NGRAM=1", "TMPDIR=" + (cold_home / "tmp").string()});
  const fs::path h = home("reuse");
  ServerProcess server(model_, h,
                       {"QETA_NO_NGRAM=1", "QETA_KV_REUSE=1", "QETA_KV_BLOCK=16",
                        "QETA_RELOAD=1", "TMPDIR=" + (h / "tmp").string()});
  ASSERT_TRUE(cold.wait_ready()) << cold.log();
  ASSERT_TRUE(server.wait_ready()) << server.log();

  const Json first = ask(server, question(kFirst), h / "first.json");
  ASSERT_EQ(first["usage"].value("prompt_tokens", 0), 39) << first.dump();
  EXPECT_EQ(first["usage"]["cache"]["hit_chunks"], 0) << first.dump();
  EXPECT_EQ(content(first), content(ask(cold, question(kFirst), cold_home / "first.json")));

  const std::string more = std::string(kFirst) + kMore;
  const Json second = ask(server, question(more), h / "second.json");
  const Json& cache = second["usage"]["cache"];
  EXPECT_EQ(cache["hit_chunks"], 2) << second.dump();
  EXPECT_EQ(cache["prefill_tokens_skipped"], 32) << second.dump();
  EXPECT_EQ(cache["tier"], "gpu") << second.dump();
  EXPECT_EQ(content(second), content(ask(cold, question(more), cold_home / "second.json")));
  std::string log = server.log();
  EXPECT_TRUE(has(log, "[mlx-tarvo] prefix-reuse: ON block=16")) << log;
  EXPECT_TRUE(has(log, "STAT cache: hit=2 ")) << log;
  EXPECT_TRUE(has(log, "tier=gpu bytes=")) << log;
  EXPECT_TRUE(has(log, " skipped=32 ")) << log;

  // A reload of the same checkpoint starts a new home: nothing published before it is restored.
  const std::string reload =
      run("curl -sS -o /dev/null -w '%{http_code}' -X POST -H 'Content-Type: application/json' "
          "-d '{\"model\":\"" + model_.string() + "\"}' " + server.base() +
          "/api/v1/models/reload");
  ASSERT_EQ(reload, "200") << server.log();
  const Json again = ask(server, question(more), h / "again.json");
  EXPECT_EQ(again["usage"]["cache"]["hit_chunks"], 0) << again.dump() << server.log();
  EXPECT_EQ(content(again), content(second));
}

TEST_F(Qwen35ReuseServer, ARootOthersMayWriteKeepsReuseOff) {
  const fs::path h = home("open", fs::perms::all);
  ServerProcess server(model_, h,
                       {"QETA_NO_NGRAM=1", "QETA_KV_REUSE=1", "QETA_KV_BLOCK=16",
                        "TMPDIR=" + (h / "tmp").string()});
  ASSERT_TRUE(server.wait_ready()) << server.log();
  const Json first = ask(server, question(kFirst), h / "first.json");
  const Json second = ask(server, question(std::string(kFirst) + kMore), h / "second.json");
  EXPECT_EQ(second["usage"]["cache"]["hit_chunks"], 0) << second.dump();
  EXPECT_FALSE(content(second).empty());
  const std::string log = server.log();
  EXPECT_TRUE(has(log, "[mlx-tarvo] prefix-reuse: OFF — snapshot root " + (h / "tmp").string() +
                           "/qeta-kv-reuse is writable by others"))
      << log;
}

}  // namespace
}  // namespace quon::arch_peer
