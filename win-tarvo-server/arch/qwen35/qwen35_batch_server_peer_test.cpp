// The real server program serving the tiny hybrid checkpoint through its continuous batch, with
// the real Qwen 3 tokenizer: sixteen concurrent requests through curl and sixteen through the
// official OpenAI client (whole and streamed), each with its own question, get the completions a
// direct single-sequence run of the generator gives each alone; a request that arrives while
// one decodes alone shares its steps, both answering as alone; a batched step that fails
// retires every row of the batch with its line and the next request is answered; and with
// batching switched off the server says so and answers serially.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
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
                                  "fruits",  "stars",  "tools", "songs",  "ships",   "cities",
                                  "stones",  "clouds", "games", "bridges"};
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

// The most rows the log reports in one shared forward ("... -> N active in shared forward").
int most_active(const std::string& log) {
  int most = 0;
  const std::string key = " active in shared forward";
  for (size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1)) {
    size_t start = log.rfind(' ', at - 1);
    if (start == std::string::npos) continue;
    most = std::max(most, std::atoi(log.c_str() + start + 1));
  }
  return most;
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
    const std::string cmd =
        "/usr/bin/python3 '" + (testdata() / "make_qwen35_checkpoint.py").string() + "' f32 '" +
        model_.string() + "' --vocab " + std::to_string(kVocab) + " --no-expected";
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
    curls.push_back(std::async(std::launch::async, [&server, &bodies, i, c] {
      return curl_answer(server, bodies[i], c);
    }));
    clients.push_back(std::async(std::launch::async, [&server, &bodies, i, o] {
      return client_answer(server, bodies[i], o);
    }));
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
  EXPECT_GE(most_active(log), 8) << "the rows hardly met in one forward\n" << log;
}

// With the default settings (n-gram drafting on, no batch size given) a request alone runs on
// the single-sequence path, and requests beside others share the batched forward; prompts taken
// in by pieces of 8 tokens beside the decoding rows still give every answer its lone run's text.
TEST_F(Qwen35BatchServer, ByDefaultRequestsBesideOthersBatchAndALoneOneDrafts) {
  constexpr int kTokens = 24;
  const fs::path h = home("defaults");
  ServerProcess server(model_, h, {"QETA_PREFILL_CHUNK=8"});
  ASSERT_TRUE(server.wait_ready()) << server.log();
  const Json lone = body(0, kTokens);
  const Answer first = curl_answer(server, lone, h / "lone.json");
  ASSERT_EQ(first.status, 200) << first.raw << server.log();
  EXPECT_EQ(first.reply.content, alone(lone));
  EXPECT_EQ(most_active(server.log()), 0) << "a lone request went to the batch\n" << server.log();

  constexpr int kAtOnce = 8;
  std::vector<Json> bodies;
  std::vector<std::future<Answer>> curls;
  for (int i = 0; i < kAtOnce; ++i) bodies.push_back(body(i + 1, kTokens));
  for (int i = 0; i < kAtOnce; ++i) {
    const fs::path c = h / ("curl-" + std::to_string(i) + ".json");
    curls.push_back(std::async(std::launch::async, [&server, &bodies, i, c] {
      return curl_answer(server, bodies[i], c);
    }));
  }
  for (int i = 0; i < kAtOnce; ++i) {
    SCOPED_TRACE("question " + std::to_string(i + 1));
    const Answer a = curls[i].get();
    ASSERT_EQ(a.status, 200) << a.raw << server.log();
    EXPECT_EQ(a.reply.content, alone(bodies[i]));
  }
  const std::string log = server.log();
  EXPECT_GE(most_active(log), 2) << "the requests never shared a forward\n" << log;
  EXPECT_FALSE(has(log, "batch step FAILED")) << log;
  EXPECT_FALSE(has(log, "batch prefill FAILED")) << log;
}

// The n-gram drafts the server has proposed so far (its metrics route).
int ngram_proposed(const ServerProcess& server) {
  const Json m =
      Json::parse(run("curl -sS --max-time 30 " + server.base() + "/metrics"), nullptr, false);
  if (!m.is_object()) return 0;
  return m.value("/draft/sources/ngram/proposed"_json_pointer, 0);
}

// With the default settings a request alone decodes on the single-sequence path, drafting, and
// one that arrives while it decodes joins it in the batch at its next step: the first moves
// into the batch, comes back alone once the second is done, and every answer, greedy or seeded
// sampling, is the one its request gets alone.
TEST_F(Qwen35BatchServer, ARequestArrivingBesideALoneDecodingOneSharesItsSteps) {
  const Json question = body(5, 32);
  Json repeat = body(5, 160);
  repeat["messages"] = {question["messages"][0],
                        {{"role", "assistant"}, {"content", alone(question)}},
                        question["messages"][0]};
  auto seeded = [](Json b, int seed) {
    b["temperature"] = 0.9;
    b["top_k"] = 40;
    b["seed"] = seed;
    return b;
  };
  struct Pair {
    const char* name;
    Json lone, joiner;
    bool drafts;  // the lone request has proposed n-gram drafts before the joiner is sent
  };
  const Pair pairs[] = {
      {"greedy, n-gram drafting before the join", repeat, body(2, 16), true},
      {"seeded sampling", seeded(body(6, 120), 7), seeded(body(7, 16), 3), false},
  };
  const fs::path h = home("arrivals");
  ServerProcess server(model_, h, {});
  ASSERT_TRUE(server.wait_ready()) << server.log();
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.name);
    const std::string lone_alone = alone(p.lone), joiner_alone = alone(p.joiner);
    const size_t log_from = server.log().size();
    const int proposed = ngram_proposed(server);
    Json streamed = p.lone;
    streamed["stream"] = true;
    streamed["stream_options"] = {{"include_usage", true}};
    const fs::path request = h / "lone.json", events = h / "lone.events";
    testkit::write_file(request, streamed.dump());
    std::filesystem::remove(events);
    std::future<std::string> lone = std::async(std::launch::async, [&] {
      run("curl -sS -N --max-time 300 -H 'Content-Type: application/json' -d @'" +
          request.string() + "' " + server.base() + "/v1/chat/completions > '" + events.string() +
          "'");
      return testkit::read_file(events);
    });
    // The joiner goes once the lone reply streams (and, for the greedy one, drafts).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline &&
           lone.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
      const bool streaming =
          fs::exists(events) && testkit::read_file(events).find("\"content\"") != std::string::npos;
      if (streaming && (!p.drafts || ngram_proposed(server) > proposed)) break;
    }
    ASSERT_NE(lone.wait_for(std::chrono::seconds(0)), std::future_status::ready)
        << "the lone request ended before the joiner could be sent\n"
        << server.log().substr(log_from);
    const Answer joined = curl_answer(server, p.joiner, h / "joiner.json");
    const ChatReply first = read_chat_reply(lone.get(), true);
    const std::string log = server.log().substr(log_from);
    ASSERT_EQ(joined.status, 200) << joined.raw << log;
    EXPECT_EQ(joined.reply.content, joiner_alone) << log;
    EXPECT_EQ(first.content, lone_alone) << log;
    EXPECT_EQ(first.completion_tokens, p.lone["max_tokens"].get<int>());
    EXPECT_TRUE(has(log, "[mlx-tarvo] batch: the single-sequence decode moves into the batch"))
        << log;
    EXPECT_TRUE(has(log, "[mlx-tarvo] batch: +1 admitted -> 2 active in shared forward")) << log;
    EXPECT_TRUE(has(log, ", back to the single-sequence decode")) << log;
    EXPECT_FALSE(has(log, "FAILED")) << log;
  }
}

// Two requests reaching the idle server at the same moment, with the default settings: one
// takes the single-sequence path, the other the batch, and they meet in one forward (the
// second does not wait for the first to end); each answer, greedy or seeded sampling, is the
// one its request gets alone.
TEST_F(Qwen35BatchServer, RequestsArrivingTogetherMeetInTheBatchAndAnswerAsAlone) {
  auto seeded = [](Json b, int seed) {
    b["temperature"] = 0.9;
    b["top_k"] = 40;
    b["seed"] = seed;
    return b;
  };
  struct Round {
    const char* name;
    Json first, second;
  };
  const Round rounds[] = {
      {"greedy", body(3, 96), body(4, 96)},
      {"seeded sampling", seeded(body(5, 96), 11), seeded(body(6, 96), 5)},
      {"greedy again", body(7, 96), body(1, 96)},
  };
  const fs::path h = home("together");
  ServerProcess server(model_, h, {});
  ASSERT_TRUE(server.wait_ready()) << server.log();
  for (const Round& r : rounds) {
    SCOPED_TRACE(r.name);
    const Json bodies[2] = {r.first, r.second};
    const std::string want[2] = {alone(r.first), alone(r.second)};
    const size_t log_from = server.log().size();
    std::future<Answer> curls[2];
    for (int i = 0; i < 2; ++i) {
      const fs::path c = h / ("together-" + std::to_string(i) + ".json");
      curls[i] = std::async(std::launch::async,
                            [&server, &bodies, i, c] { return curl_answer(server, bodies[i], c); });
    }
    for (int i = 0; i < 2; ++i) {
      const Answer a = curls[i].get();
      ASSERT_EQ(a.status, 200) << a.raw << server.log().substr(log_from);
      EXPECT_EQ(a.reply.content, want[i]) << "request " << i << "\n" << server.log().substr(log_from);
    }
    const std::string log = server.log().substr(log_from);
    EXPECT_GE(most_active(log), 2) << "the two requests never shared a forward\n" << log;
    EXPECT_FALSE(has(log, "FAILED")) << log;
  }
}

// Sixteen rows at once under a tensor-memory ceiling that holds the weights and a few rows'
// logits but not sixteen: the batched step that runs out fails, every row of it is retired with
// the step's error and the failure line, and the next request is answered as alone.
TEST_F(Qwen35BatchServer, AFailedStepRetiresEveryRowAndTheNextRequestIsAnswered) {
  constexpr int kTokens = 48;
  uint64_t weights = 0;
  for (const auto& e : fs::directory_iterator(model_)) {
    if (e.path().extension() == ".safetensors") weights += fs::file_size(e.path());
  }
  // Logits of one row of this vocabulary take 0.6 MB; a step of two rows fits, of sixteen not.
  const uint64_t ceiling = weights + 11500000;
  const fs::path h = home("failing");
  ServerProcess server(model_, h,
                       {"QETA_NO_NGRAM=1", "QETA_MAX_BATCH=16", "QETA_FORCE_RESIDENT=1",
                        "QETA_HARD_MEMORY_BYTES=" + std::to_string(ceiling)});
  ASSERT_TRUE(server.wait_ready()) << server.log();
  std::vector<Json> bodies;
  std::vector<std::future<Answer>> curls;
  for (int i = 0; i < kRows; ++i) bodies.push_back(body(i, kTokens));
  for (int i = 0; i < kRows; ++i) {
    const fs::path c = h / ("curl-" + std::to_string(i) + ".json");
    curls.push_back(std::async(std::launch::async, [&server, &bodies, i, c] {
      return curl_answer(server, bodies[i], c);
    }));
  }
  std::vector<Answer> answers;
  for (auto& f : curls) answers.push_back(f.get());
  const std::string log = server.log();
  const std::string line = "[mlx-tarvo] batch step FAILED (";
  const size_t at = log.find(line);
  ASSERT_NE(at, std::string::npos) << log;
  const int retired = std::atoi(log.c_str() + at + line.size());
  EXPECT_GE(retired, 2) << log;
  const size_t colon = log.find("): ", at);
  ASSERT_NE(colon, std::string::npos);
  const std::string error = log.substr(colon + 3, log.find('\n', colon) - colon - 3);
  EXPECT_NE(error.find("memory limit"), std::string::npos) << error;
  int failed = 0;
  for (int i = 0; i < kRows; ++i) {
    SCOPED_TRACE("question " + std::to_string(i));
    if (answers[i].status == 200) {
      EXPECT_EQ(answers[i].reply.content, alone(bodies[i]));
      continue;
    }
    ++failed;
    EXPECT_EQ(answers[i].status, 500) << answers[i].raw;
    EXPECT_NE(answers[i].raw.find(error), std::string::npos) << answers[i].raw;
  }
  EXPECT_GE(failed, retired);

  const Json next = body(3, 16);
  const Answer a = curl_answer(server, next, h / "next.json");
  ASSERT_EQ(a.status, 200) << a.raw << server.log();
  EXPECT_EQ(a.reply.content, alone(next));
}

// With QETA_NO_BATCH the server prints its line and answers concurrent requests one at a time
// on the single-sequence path, each as alone.
TEST_F(Qwen35BatchServer, NoBatchServesSerially) {
  constexpr int kTokens = 12;
  const fs::path h = home("serial");
  ServerProcess server(model_, h, {"QETA_NO_NGRAM=1", "QETA_NO_BATCH=1"});
  ASSERT_TRUE(server.wait_ready()) << server.log();
  EXPECT_TRUE(
      has(server.log(), "[mlx-tarvo] batching DISABLED (QETA_NO_BATCH) — serial decode path\n"))
      << server.log();
  std::vector<Json> bodies;
  std::vector<std::future<Answer>> curls;
  for (int i = 0; i < 4; ++i) bodies.push_back(body(i, kTokens));
  for (int i = 0; i < 4; ++i) {
    const fs::path c = h / ("curl-" + std::to_string(i) + ".json");
    curls.push_back(std::async(std::launch::async, [&server, &bodies, i, c] {
      return curl_answer(server, bodies[i], c);
    }));
  }
  for (int i = 0; i < 4; ++i) {
    const Answer a = curls[i].get();
    ASSERT_EQ(a.status, 200) << a.raw << server.log();
    EXPECT_EQ(a.reply.content, alone(bodies[i])) << i;
  }
}

}  // namespace
}  // namespace quon::arch_peer
