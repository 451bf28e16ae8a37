// The real server program serving the tiny Qwen 3.8 checkpoint with the real Qwen 3 tokenizer:
// curl and the official OpenAI client, whole and streamed, get the completion of a direct run of
// the generator, with n-gram drafting as without it; and a reload from the Qwen 3.5 checkpoint
// to the Qwen 3.8 one and back answers each as its direct run does.
#include <gtest/gtest.h>
#include <httplib.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "win-tarvo-server/arch/qwen38/testdata/fixture_cache.h"
#include "win-tarvo-server/arch/testdata/server_peer.h"
#include "win-tarvo-server/generate/arch_registry.h"

namespace quon::arch_peer {
namespace {

constexpr int kVocab = 151936;  // rows for every id of the Qwen 3 tokenizer
constexpr const char* kName38 = "tiny-qwen38";
constexpr const char* kName35 = "tiny-qwen35";

fs::path testdata() { return testkit::source_dir() / "win-tarvo-server/arch/testdata"; }

Json question(const std::string& model, int max_tokens) {
  Json body = chat_body(model);
  body["max_tokens"] = max_tokens;
  return body;
}

// Drafts proposed over every n-gram statistics line of the log.
int ngram_proposed(const std::string& log) {
  int proposed = 0;
  const std::string key = "  [ngram: ";
  for (size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1)) {
    int a = 0, p = 0;
    if (std::sscanf(log.c_str() + at + key.size(), "%d/%d", &a, &p) == 2) proposed += p;
  }
  return proposed;
}

class Qwen38Server : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::signal(SIGPIPE, SIG_IGN);
    skip_ = missing_peer({"tokenizer-qwen3"});
    if (!skip_.empty()) return;
    install_arch_registry_lookup();
    root_ = std::make_unique<testkit::TempDir>("qwen38-server");
    for (const auto& [script, variant, name, dir] :
         {std::tuple{"make_qwen38_checkpoint.py", "q4", kName38, &q38_},
          std::tuple{"make_qwen35_checkpoint.py", "f32", kName35, &q35_}}) {
      const std::string key = fixture_cache::sources_key(
          {script, "make_qwen35_checkpoint.py", "make_dense_checkpoint.py"});
      // The served name is the directory's: the checkpoint lies in a folder of that name.
      *dir = fixture_cache::cached(
                 std::string(name) + "-served", key,
                 [&](const fs::path& scratch, const fs::path&) {
                   const std::string cmd = "/usr/bin/python3 '" + (testdata() / script).string() +
                                           "' " + variant + " '" + (scratch / name).string() +
                                           "' --vocab " + std::to_string(kVocab) +
                                           " --no-expected";
                   ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
                 }) /
             name;
    }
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
  static inline fs::path q38_, q35_;
};

struct Answers {
  std::string single, repeat;
  Json client;
  std::string log;
};

// With and without n-gram drafting, curl and the client (whole and streamed) answer as the
// generator run in-process. The second request repeats the question after the model's own first
// answer, so that the n-gram source has text to draft from.
TEST_F(Qwen38Server, CurlAndClientAnswerAsTheDirectRunWithAndWithoutNgrams) {
  const Json single = question(kName38, 24);
  const ServerState state = load_model_state(q38_.string());
  const std::string first = greedy_text(state, single);
  ASSERT_FALSE(first.empty());
  Json repeat = single;
  repeat["messages"] = {
      single["messages"][0], {{"role", "assistant"}, {"content", first}}, single["messages"][0]};
  const std::string again = greedy_text(state, repeat);

  const std::vector<std::vector<std::string>> envs = {{"QETA_NO_NGRAM=1"}, {}};
  std::vector<Answers> runs;
  for (size_t i = 0; i < envs.size(); ++i) {
    const fs::path h = home("serve-" + std::to_string(i));
    Answers& a = runs.emplace_back();
    ServerProcess server(q38_, h, envs[i]);
    ASSERT_TRUE(server.wait_ready()) << server.log();
    a.single = curl_completion(server, single, h);
    a.repeat = curl_completion(server, repeat, h);
    a.client = openai_completion(server, repeat, h);
    a.log = server.log();
  }
  for (size_t i = 0; i < envs.size(); ++i) {
    const Answers& a = runs[i];
    SCOPED_TRACE(i == 0 ? "no n-grams" : "n-grams");
    EXPECT_EQ(a.single, first) << a.log;
    EXPECT_EQ(a.repeat, again) << a.log;
    ASSERT_TRUE(a.client.is_object()) << a.log;
    EXPECT_EQ(a.client.value("whole", ""), again) << a.client.dump();
    EXPECT_EQ(a.client.value("streamed", ""), again) << a.client.dump();
    if (i == 0) {
      EXPECT_EQ(ngram_proposed(a.log), 0) << a.log;
    } else {
      EXPECT_GT(ngram_proposed(a.log), 0) << a.log;
    }
  }
}

// Started on Qwen 3.5, reloaded to Qwen 3.8 and back: each answer is its checkpoint's direct run.
TEST_F(Qwen38Server, AReloadBetweenTheHybridModelsAnswersAsEachDirectRun) {
  const Json body38 = question(kName38, 12);
  const Json body35 = question(kName35, 12);
  const std::string want38 = direct(q38_, body38);
  const std::string want35 = direct(q35_, body35);
  ASSERT_FALSE(want38.empty());
  ASSERT_NE(want38, want35);

  const fs::path h = home("reload");
  ServerProcess server(q35_, h, {"QETA_RELOAD=1"});
  ASSERT_TRUE(server.wait_ready()) << server.log();
  httplib::Client c("127.0.0.1", server.port());
  c.set_read_timeout(300, 0);
  struct Step {
    const fs::path* model;
    const Json* body;
    const std::string* want;
  };
  const Step steps[] = {{&q35_, &body35, &want35}, {&q38_, &body38, &want38},
                        {&q35_, &body35, &want35}};
  for (size_t i = 0; i < 3; ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE(s.model->filename().string());
    if (i > 0) {
      auto r = c.Post("/api/v1/models/reload", Json{{"model", s.model->string()}}.dump(),
                      "application/json");
      ASSERT_TRUE(r);
      ASSERT_EQ(r->status, 200) << r->body << server.log();
    }
    EXPECT_EQ(curl_completion(server, *s.body, h), *s.want) << server.log();
  }
}

// The MoE variant's name is registered but nothing can serve it: the load ends in "error" with
// the refusal, instead of a ready server whose every request fails.
TEST_F(Qwen38Server, AMoeCheckpointIsRefusedAtLoad) {
  const fs::path model = root_->path() / "tiny-qwen38moe";
  fs::copy(q38_, model, fs::copy_options::recursive);
  Json config = Json::parse(testkit::read_file(model / "config.json"));
  config["architectures"] = {"Qwen3_8MoeForConditionalGeneration"};
  testkit::write_file(model / "config.json", config.dump());

  const fs::path h = home("moe");
  ServerProcess server(model, h, {});
  EXPECT_EQ(server.settled_status(), "error") << server.log();
  const std::string log = server.log();
  EXPECT_NE(log.find("[worker] initial load FAILED: "), std::string::npos) << log;
  EXPECT_NE(log.find("Qwen 3.8 MoE checkpoints are not supported"), std::string::npos) << log;
  EXPECT_EQ(log.find("Warming up"), std::string::npos) << log;
}

}  // namespace
}  // namespace quon::arch_peer
