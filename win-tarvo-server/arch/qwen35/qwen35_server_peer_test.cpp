// The real server program serving the tiny hybrid checkpoint (gated DeltaNet layers beside a
// full-attention layer) with the real Qwen 3 tokenizer: curl and the official OpenAI client,
// whole and streamed, get the completion of a direct run of the generator, which is the float64
// reference's greedy answer; n-gram and self-speculative drafting answer as no drafting does; a
// second turn of a session restores the first turn's state and answers as a cold run; and a
// reload to the dense Qwen 3 checkpoint and back answers each as its own reference does.
#include <gtest/gtest.h>
#include <httplib.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "win-tarvo-server/arch/testdata/server_peer.h"
#include "win-tarvo-server/generate/arch_registry.h"
#include "win-tarvo-server/sample/sampler.h"
#include "win-tarvo-server/tokenizer/tokenizer.h"
#include "win-tarvo-server/tokenizer/utf8.h"

namespace quon::arch_peer {
namespace {

// Rows for every id of the Qwen 3 tokenizer, its added tokens included.
constexpr int kVocab = 151936;
constexpr int kDenseSeed = 7;  // the seed write_dense_checkpoint gives its model
constexpr const char* kDenseVariant = "qwen3_f32";

fs::path testdata() { return testkit::source_dir() / "win-tarvo-server/arch/testdata"; }

std::string joined(const std::vector<int32_t>& ids) {
  std::string out;
  for (int32_t id : ids) out += (out.empty() ? "" : ",") + std::to_string(id);
  return out;
}

// Greedy ids of a reference forward after the prompt ids, over the ids with token text (the
// server never picks the rows past them), and the smallest gap between the two best logits met
// on the way. "hybrid": the float64 torch forward of qwen35_reference.py over the checkpoint;
// "dense": the dense generator's own numpy forward of its model.
constexpr const char* kGreedyScript = R"(import json, sys
import numpy as np
sys.path.insert(0, sys.argv[1])
kind, model, rows, count = sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
prompt = [int(t) for t in sys.argv[6].split(",")]
if kind == "hybrid":
    import torch
    import qwen35_reference
    torch.set_num_threads(1)
    ref = qwen35_reference.Reference(model)
    ref.reset()
    step = lambda ids: ref.forward(ids).numpy()
else:
    import make_dense_checkpoint as dense
    variant, seed, vocab = model.split(":")
    m = dense.Model(variant, seed=int(seed), shape={"vocab": int(vocab)})
    m.reset()
    step = lambda ids: m.forward(ids)[0]
logits, out, low = step(prompt), [], float("inf")
for k in range(count):
    row = np.asarray(logits, np.float64)[:rows]
    top = np.sort(row)[-2:]
    low = min(low, float(top[1] - top[0]))
    out.append(int(np.argmax(row)))
    if k + 1 < count:
        logits = step([out[-1]])
print(json.dumps({"tokens": out, "margin": low}))
)";

struct Greedy {
  std::vector<int32_t> tokens;
  double margin = 0;
};

Greedy reference_greedy(const std::string& kind, const std::string& model, int rows,
                        const std::vector<int32_t>& prompt, int n, const fs::path& dir) {
  const fs::path script = dir / "greedy.py";
  if (!fs::exists(script)) testkit::write_file(script, kGreedyScript);
  const fs::path out = dir / "greedy.json";
  const std::string cmd = "/usr/bin/python3 '" + script.string() + "' '" + testdata().string() +
                          "' " + kind + " '" + model + "' " + std::to_string(rows) + " " +
                          std::to_string(n) + " " + joined(prompt) + " > '" + out.string() + "'";
  Greedy g;
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const Json j = Json::parse(testkit::read_file(out), nullptr, false);
  if (!j.is_object()) return g;
  g.tokens = j["tokens"].get<std::vector<int32_t>>();
  g.margin = j["margin"].get<double>();
  return g;
}

// The ids the chat route prefills for the body.
std::vector<int32_t> prompt_ids(const ServerState& state, const Json& body) {
  const ChatRequest request = parse_chat_request(quon::json::parse(body.dump()),
                                                 state.generation_prompt, state.chat_format);
  return state.tokenizer.encode(request.generate.prompt);
}

// The text the server writes for the ids: each id's piece through the streaming UTF-8 cut, an
// invalid byte as U+FFFD, and one U+FFFD for a character left incomplete at the end.
std::string served_text(const Tokenizer& tokenizer, const std::vector<int32_t>& ids) {
  std::string pending, out;
  for (int32_t id : ids) out += utf8_stream_feed(pending, tokenizer.decode({id}));
  if (!pending.empty()) out += "\xEF\xBF\xBD";
  return out;
}

// A whole chat reply through curl; empty when the route did not answer 200.
ChatReply curl_reply(const ServerProcess& server, const Json& body, const fs::path& dir) {
  const fs::path req = dir / "curl.json";
  testkit::write_file(req, body.dump());
  const std::string out =
      run("curl -sS --max-time 300 -w '\\n%{http_code}' -H 'Content-Type: application/json' -d @'" +
          req.string() + "' " + server.base() + "/v1/chat/completions");
  const size_t cut = out.rfind('\n');
  if (cut == std::string::npos || out.substr(cut + 1) != "200") {
    ADD_FAILURE() << "curl: " << out << "\n" << server.log();
    return {};
  }
  return read_chat_reply(out.substr(0, cut), false);
}

Json question(const std::string& model, int max_tokens) {
  Json body = chat_body(model);
  body["max_tokens"] = max_tokens;
  return body;
}

bool has(const std::string& log, const std::string& line) {
  return log.find(line) != std::string::npos;
}

constexpr const char* kHybridName = "tiny-qwen35";
constexpr const char* kDenseName = "tiny-qwen3";

class Qwen35Server : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::signal(SIGPIPE, SIG_IGN);
    skip_ = missing_peer({"tokenizer-qwen3"});
    if (skip_.empty() && std::system("/usr/bin/python3 -c 'import torch' >/dev/null 2>&1") != 0) {
      skip_ = "python3 with torch not found (the hybrid reference needs it)";
    }
    if (!skip_.empty()) return;
    install_arch_registry_lookup();
    root_ = std::make_unique<testkit::TempDir>("qwen35-server");
    hybrid_ = root_->path() / kHybridName;
    dense_ = root_->path() / kDenseName;
    const std::string cmd =
        "/usr/bin/python3 '" + (testdata() / "make_qwen35_checkpoint.py").string() + "' f32 '" +
        hybrid_.string() + "' --vocab " + std::to_string(kVocab) + " --no-expected";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    ASSERT_NO_FATAL_FAILURE(write_dense_checkpoint(kDenseVariant, kVocab, dense_));
    try {
      state_ = std::make_unique<ServerState>(load_model_state(hybrid_.string()));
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
    ASSERT_TRUE(root_ != nullptr);
    ASSERT_TRUE(state_ != nullptr) << "the hybrid checkpoint does not load: " << load_error_;
  }

  // The completion of a direct run of the generator over the hybrid checkpoint.
  static std::string direct_text(const Json& body) { return greedy_text(*state_, body); }

  fs::path home(const std::string& name) {
    const fs::path h = root_->path() / name;
    fs::create_directories(h);
    return h;
  }

  static inline std::string skip_, load_error_;
  static inline std::unique_ptr<testkit::TempDir> root_;
  static inline std::unique_ptr<ServerState> state_;
  static inline fs::path hybrid_, dense_;
};

// One server start per drafting source.
struct DraftSource {
  const char* name;
  std::vector<std::string> env;
  const char* tag;  // the tag of its statistics lines ("  [ngram: A/P = ..."), or nullptr
};

struct DraftAnswers {
  ChatReply single, repeat;
  Json client;  // {"whole", "streamed"} of the repeating body
  std::string log;
};

DraftAnswers serve(const DraftSource& source, const fs::path& model, const fs::path& home,
                   const Json& single, const Json& repeat) {
  DraftAnswers a;
  ServerProcess server(model, home, source.env);
  if (!server.wait_ready()) {
    ADD_FAILURE() << source.name << ": not ready\n" << server.log();
    return a;
  }
  a.single = curl_reply(server, single, home);
  a.repeat = curl_reply(server, repeat, home);
  a.client = openai_completion(server, repeat, home);
  a.log = server.log();
  return a;
}

// Drafts accepted and proposed over every statistics line of the tag in the log.
std::pair<int, int> draft_counts(const std::string& log, const std::string& tag) {
  int accepted = 0, proposed = 0;
  const std::string key = "  [" + tag + ": ";
  for (size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1)) {
    int a = 0, p = 0;
    if (std::sscanf(log.c_str() + at + key.size(), "%d/%d", &a, &p) == 2) {
      accepted += a;
      proposed += p;
    }
  }
  return {accepted, proposed};
}

// Every drafting source gives the completion of the direct run, through curl and through the
// client whole and streamed: no drafting, the n-gram drafts a dense model gets by default, and
// the drafts of the first three layers (kept on by switching the governor off, which would
// stop them at this model's low acceptance). The second request repeats the question after
// the model's own first answer, so that the n-gram source finds that answer to draft from.
// Each drafting source gets some drafts right and some wrong here: verification takes the
// right ones, and the hybrid state is rewound past the wrong ones.
TEST_F(Qwen35Server, EveryDraftingSourceAnswersAsTheDirectRun) {
  constexpr int kTokens = 32;
  const Json single = question(kHybridName, kTokens);
  const std::string first = direct_text(single);
  ASSERT_FALSE(first.empty());
  Json repeat = single;
  repeat["messages"] = {
      single["messages"][0], {{"role", "assistant"}, {"content", first}}, single["messages"][0]};
  const std::string again = direct_text(repeat);
  ASSERT_FALSE(again.empty());

  const std::vector<DraftSource> sources = {
      {"off", {"QETA_NO_NGRAM=1"}, nullptr},
      {"ngram", {}, "ngram"},
      {"selfspec", {"QETA_DRAFT_EXIT_LAYER=3", "QETA_DRAFT_GOVERNOR=off"}, "selfspec"},
  };
  std::vector<std::future<DraftAnswers>> runs;
  for (const DraftSource& s : sources) {
    const fs::path h = home(std::string("drafts-") + s.name);
    runs.push_back(std::async(std::launch::async, [&s, h, &single, &repeat] {
      return serve(s, hybrid_, h, single, repeat);
    }));
  }
  for (size_t i = 0; i < sources.size(); ++i) {
    const DraftAnswers a = runs[i].get();
    SCOPED_TRACE(sources[i].name);
    EXPECT_EQ(a.single.content, first) << a.log;
    EXPECT_EQ(a.single.completion_tokens, kTokens);
    EXPECT_EQ(a.repeat.content, again) << a.log;
    EXPECT_EQ(a.repeat.completion_tokens, kTokens);
    EXPECT_EQ(a.client.value("whole", ""), again) << a.client.dump();
    EXPECT_EQ(a.client.value("streamed", ""), again) << a.client.dump();
    if (sources[i].tag != nullptr) {
      const auto [accepted, proposed] = draft_counts(a.log, sources[i].tag);
      EXPECT_GT(accepted, 0) << a.log;
      EXPECT_GT(proposed, accepted) << a.log;
    } else {
      EXPECT_EQ(draft_counts(a.log, "ngram").second, 0) << a.log;
      EXPECT_EQ(draft_counts(a.log, "selfspec").second, 0) << a.log;
    }
  }
}

// The first turn stores the state after its prompt; the second turn, the first with its short
// answer and a short new question, starts from that state and answers byte for byte as the same
// conversation run cold without a session. The tail it prefills is short, so that what the
// linear-attention layers carry over still shapes the answer.
TEST_F(Qwen35Server, ASecondSessionTurnRestoresTheFirstAndAnswersAsAColdRun) {
  Json turn1 = question(kHybridName, 3);
  turn1["session_id"] = "s1";
  const fs::path h = home("session");
  ServerProcess server(hybrid_, h, {});
  ASSERT_TRUE(server.wait_ready()) << server.log();
  const ChatReply first = curl_reply(server, turn1, h);
  ASSERT_FALSE(first.content.empty());
  Json turn2 = question(kHybridName, 16);
  turn2["messages"] = {turn1["messages"][0],
                       {{"role", "assistant"}, {"content", first.content}},
                       {{"role", "user"}, {"content", "More?"}}};
  turn2["session_id"] = "s1";
  const size_t before = server.log().size();
  const ChatReply second = curl_reply(server, turn2, h);
  const std::string second_log = server.log().substr(before);
  const int stored = static_cast<int>(prompt_ids(*state_, turn1).size());
  const int prompt = static_cast<int>(prompt_ids(*state_, turn2).size());
  EXPECT_TRUE(has(second_log, "[mlx-tarvo] session-restore: hit skipped=" + std::to_string(stored) +
                                  " prompt=" + std::to_string(prompt) + "\n"))
      << second_log;
  EXPECT_TRUE(
      has(second_log, "[mlx-tarvo] prefill: " + std::to_string(prompt - stored) + " tok in "))
      << second_log;

  Json cold_body = turn2;
  cold_body.erase("session_id");
  const size_t cold_at = server.log().size();
  const ChatReply cold = curl_reply(server, cold_body, h);
  EXPECT_TRUE(has(server.log().substr(cold_at), "session-restore: miss (no-session-id)"))
      << server.log().substr(cold_at);
  ASSERT_FALSE(cold.content.empty());
  EXPECT_EQ(second.content, cold.content);
  EXPECT_EQ(second.completion_tokens, cold.completion_tokens);
  EXPECT_EQ(cold.content, direct_text(cold_body));
}

// Started on the hybrid checkpoint, reloaded to the dense Qwen 3 one and back: each answer is
// its checkpoint's reference greedy answer over the ids the route prefills (the float64 torch
// forward for the hybrid, the generator's numpy forward for the dense one).
TEST_F(Qwen35Server, AReloadToTheDenseCheckpointAndBackAnswersAsEachReference) {
  constexpr int kTokens = 16;
  const int rows = renderable_vocab();
  ASSERT_GT(rows, 0);
  const Json hybrid_body = question(kHybridName, kTokens);
  const Json dense_body = question(kDenseName, kTokens);
  const std::vector<int32_t> ids = prompt_ids(*state_, hybrid_body);
  ASSERT_EQ(prompt_ids(*state_, dense_body), ids);  // one tokenizer, one chat format
  const Greedy hybrid_ref =
      reference_greedy("hybrid", hybrid_.string(), rows, ids, kTokens, root_->path());
  const Greedy dense_ref = reference_greedy(
      "dense",
      std::string(kDenseVariant) + ":" + std::to_string(kDenseSeed) + ":" + std::to_string(kVocab),
      rows, ids, kTokens, root_->path());
  ASSERT_EQ(hybrid_ref.tokens.size(), static_cast<size_t>(kTokens));
  ASSERT_EQ(dense_ref.tokens.size(), static_cast<size_t>(kTokens));
  for (const Greedy* g : {&hybrid_ref, &dense_ref}) {
    for (int32_t id : g->tokens) ASSERT_FALSE(state_->tokenizer.is_end(id)) << "it would stop";
    // Far above the difference of a float32 forward from the float64 one.
    EXPECT_GT(g->margin, 1e-4) << "the reference's choices are too close to compare";
  }
  const std::string want_hybrid = served_text(state_->tokenizer, hybrid_ref.tokens);
  const std::string want_dense = served_text(state_->tokenizer, dense_ref.tokens);
  ASSERT_NE(want_hybrid, want_dense);

  const fs::path h = home("reload");
  ServerProcess server(hybrid_, h, {"QETA_RELOAD=1"});
  ASSERT_TRUE(server.wait_ready()) << server.log();
  httplib::Client c("127.0.0.1", server.port());
  c.set_read_timeout(300, 0);
  struct Step {
    const fs::path* model;
    const Json* body;
    const std::string* want;
  };
  const Step steps[] = {{&hybrid_, &hybrid_body, &want_hybrid},
                        {&dense_, &dense_body, &want_dense},
                        {&hybrid_, &hybrid_body, &want_hybrid}};
  bool first = true;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.model->filename().string());
    if (!first) {
      auto r = c.Post("/api/v1/models/reload", Json{{"model", s.model->string()}}.dump(),
                      "application/json");
      ASSERT_TRUE(r);
      ASSERT_EQ(r->status, 200) << r->body << server.log();
    }
    first = false;
    const ChatReply reply = curl_reply(server, *s.body, h);
    EXPECT_EQ(reply.content, *s.want) << server.log();
    EXPECT_EQ(reply.completion_tokens, kTokens);
  }
}

// A checkpoint whose embedding (and so its tied head) is ternary too, as the projections are:
// the server reports "ready" only for a model it can serve, and the answer, through curl and
// the client streamed, is the float64 reference's greedy answer.
TEST_F(Qwen35Server, ATernaryEmbeddingServesTheReferenceAnswer) {
  constexpr int kTokens = 12;
  const int rows = renderable_vocab();
  ASSERT_GT(rows, 0);
  const std::string name = "tiny-qwen35-ternary";
  const fs::path model = root_->path() / name;
  const std::string cmd = "/usr/bin/python3 '" +
                          (testdata() / "make_qwen35_checkpoint.py").string() +
                          "' ternary_embed '" + model.string() + "' --vocab " +
                          std::to_string(kVocab) + " --no-expected";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const Json body = question(name, kTokens);
  const Greedy ref = reference_greedy("hybrid", model.string(), rows, prompt_ids(*state_, body),
                                      kTokens, home("ternary"));
  ASSERT_EQ(ref.tokens.size(), static_cast<size_t>(kTokens));
  for (int32_t id : ref.tokens) ASSERT_FALSE(state_->tokenizer.is_end(id)) << "it would stop";
  EXPECT_GT(ref.margin, 1e-4) << "the reference's choices are too close to compare";
  const std::string want = served_text(state_->tokenizer, ref.tokens);

  const fs::path h = home("ternary");
  ServerProcess server(model, h, {});
  ASSERT_TRUE(server.wait_ready()) << server.log();
  const ChatReply whole = curl_reply(server, body, h);
  EXPECT_EQ(whole.content, want) << server.log();
  EXPECT_EQ(whole.completion_tokens, kTokens);
  const Json client = openai_completion(server, body, h);
  EXPECT_EQ(client.value("whole", ""), want) << client.dump();
  EXPECT_EQ(client.value("streamed", ""), want) << client.dump() << server.log();
  EXPECT_EQ(server.log().find("Invalid quantization mode"), std::string::npos) << server.log();
}

}  // namespace
}  // namespace quon::arch_peer
