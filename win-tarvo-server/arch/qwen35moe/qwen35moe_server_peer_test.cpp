// The real server program serving the tiny hybrid mixture-of-experts checkpoint with the real
// Qwen 3 tokenizer: curl and the official OpenAI client, whole and streamed, get the completion
// of a direct run of the generator, which is the float64 reference's greedy answer; with the
// statistics paths set the files describe that model; and a reload to the dense hybrid and
// back answers each as its reference does, the statistics counting on for the same checkpoint.
#include <gtest/gtest.h>
#include <httplib.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "win-tarvo-server/arch/testdata/server_peer.h"
#include "win-tarvo-server/generate/arch_registry.h"
#include "win-tarvo-server/sample/sampler.h"
#include "win-tarvo-server/tokenizer/tokenizer.h"
#include "win-tarvo-server/tokenizer/utf8.h"

namespace quon::arch_peer {
namespace {

constexpr int kVocab = 151936;  // rows for every id of the Qwen 3 tokenizer
// These are not handed to the checkpoint script, which gets only a variant, a path and the
// vocabulary size. They must be kept in step with the model it builds, since the statistics checks
// below are computed from them.
constexpr int kLayers = 4, kExperts = 8, kTopK = 2;
// Each name serves twice: as the checkpoint's directory under the temporary root and as the model
// field of the requests.
constexpr const char* kMoeName = "tiny-qwen35moe";
constexpr const char* kHybridName = "tiny-qwen35";

fs::path testdata() { return testkit::source_dir() / "win-tarvo-server/arch/testdata"; }

// The ids 5 and 7 become "5,7", the form the script splits its fifth argument on. An empty list
// gives an empty string, which the script's int() would reject, so the prompt needs at least one
// id.
std::string joined(const std::vector<int32_t>& ids) {
  std::string out;
  for (int32_t id : ids) out += (out.empty() ? "" : ",") + std::to_string(id);
  return out;
}

// Greedy ids of the float64 reference over the checkpoint after the prompt ids, over the ids
// with token text, and the smallest gap between the two best logits met on the way.
constexpr const char* kGreedyScript = R"(import json, sys
import numpy as np
sys.path.insert(0, sys.argv[1])
import torch
import qwen35_reference
torch.set_num_threads(1)
model, rows, count = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
prompt = [int(t) for t in sys.argv[5].split(",")]
ref = qwen35_reference.Reference(model)
ref.reset()
logits, out, low = ref.forward(prompt).numpy(), [], float("inf")
for k in range(count):
    row = np.asarray(logits, np.float64)[:rows]
    top = np.sort(row)[-2:]
    low = min(low, float(top[1] - top[0]))
    out.append(int(np.argmax(row)))
    if k + 1 < count:
        logits = ref.forward([out[-1]]).numpy()
print(json.dumps({"tokens": out, "margin": low}))
)";

// Left at its defaults when the reference run gives no usable JSON, so callers have to check the
// number of tokens before relying on either field.
struct Greedy {
  std::vector<int32_t> tokens;
  double margin = 0;
};

// Runs the script in a fresh Python process and reads its answer back from a file. Every call with
// the same directory overwrites the same greedy.json, so such calls must follow one another and
// not overlap.
Greedy reference_greedy(const fs::path& model, int rows, const std::vector<int32_t>& prompt, int n,
                        const fs::path& dir) {
  const fs::path script = dir / "greedy.py";
  if (!fs::exists(script)) testkit::write_file(script, kGreedyScript);
  const fs::path out = dir / "greedy.json";
  const std::string cmd = "/usr/bin/python3 '" + script.string() + "' '" + testdata().string() +
                          "' '" + model.string() + "' " + std::to_string(rows) + " " +
                          std::to_string(n) + " " + joined(prompt) + " > '" + out.string() + "'";
  Greedy g;
  // A fatal assertion can't be used in a function that returns a value. The failure is recorded
  // here and the run goes on to the parse.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  // With exceptions off, broken or empty output parses to a discarded value, which is not an
  // object, and the empty result is returned.
  const Json j = Json::parse(testkit::read_file(out), nullptr, false);
  if (!j.is_object()) return g;
  g.tokens = j["tokens"].get<std::vector<int32_t>>();
  g.margin = j["margin"].get<double>();
  return g;
}

// The body goes through the server's own request parser and the loaded model's chat format, so the
// reference starts from the ids the server would use. It is dumped and parsed again because the
// parser takes another JSON type than the tests build.
std::vector<int32_t> prompt_ids(const ServerState& state, const Json& body) {
  const ChatRequest request = parse_chat_request(quon::json::parse(body.dump()),
                                                 state.generation_prompt, state.chat_format);
  return state.tokenizer.encode(request.generate.prompt);
}

// The text the server writes for the ids, as the streaming UTF-8 cut gives it.
std::string served_text(const Tokenizer& tokenizer, const std::vector<int32_t>& ids) {
  // One token may end in the middle of a character, so pending carries the unfinished bytes from
  // one token to the next and the text can't be built by decoding each id alone.
  std::string pending, out;
  for (int32_t id : ids) out += utf8_stream_feed(pending, tokenizer.decode({id}));
  // Bytes still unfinished after the last id become a single U+FFFD, however many there are.
  if (!pending.empty()) out += "\xEF\xBF\xBD";
  return out;
}

Json question(const std::string& model, int max_tokens) {
  Json body = chat_body(model);
  body["max_tokens"] = max_tokens;
  return body;
}

// What the two statistics files say about the model they describe.
struct StatsView {
  // Sets, because a layer appears once per expert line and only its presence matters.
  std::set<int> hope_layers, reap_layers;
  int expert_lines = 0;
  // The highest index met in either file; -1 means that no line matched.
  int max_expert = -1;
  std::map<int, unsigned long long> reap_counts;  // per layer, over its experts
};

StatsView read_stats(const fs::path& hope, const fs::path& reap) {
  StatsView v;
  std::istringstream h(testkit::read_file(hope));
  for (std::string line; std::getline(h, line);) {
    int layer = 0, expert = 0;
    double a = 0, b = 0;
    // Only lines with all four fields count; others are passed over. The two floating-point values
    // are read just to establish the line's shape.
    if (std::sscanf(line.c_str(), "E %d %d %lf %lf", &layer, &expert, &a, &b) == 4) {
      ++v.expert_lines;
      v.hope_layers.insert(layer);
      v.max_expert = std::max(v.max_expert, expert);
    }
  }
  std::istringstream r(testkit::read_file(reap));
  for (std::string line; std::getline(r, line);) {
    int layer = 0, expert = 0;
    unsigned long long count = 0;
    double score = 0;
    if (std::sscanf(line.c_str(), "%d %d %llu %lf", &layer, &expert, &count, &score) == 4) {
      v.reap_layers.insert(layer);
      v.max_expert = std::max(v.max_expert, expert);
      // A layer's entry starts at zero on first use, so this sums the selections over its experts.
      v.reap_counts[layer] += count;
    }
  }
  return v;
}

// Checkpoints and the directly loaded model are built once for the suite and kept in static
// members, as both are costly to make.
class Qwen35MoeServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Writing to a connection the other side has closed would otherwise kill the test process;
    // ignored, it comes back as an ordinary error.
    std::signal(SIGPIPE, SIG_IGN);
    skip_ = missing_peer({"tokenizer-qwen3"});
    if (skip_.empty() && std::system("/usr/bin/python3 -c 'import torch' >/dev/null 2>&1") != 0) {
      skip_ = "python3 with torch not found (the reference needs it)";
    }
    if (!skip_.empty()) return;
    install_arch_registry_lookup();
    root_ = std::make_unique<testkit::TempDir>("qwen35moe-server");
    moe_ = root_->path() / kMoeName;
    hybrid_ = root_->path() / kHybridName;
    for (const auto& [variant, dir] : {std::pair{"moe_f32", moe_}, std::pair{"f32", hybrid_}}) {
      const std::string cmd =
          "/usr/bin/python3 '" + (testdata() / "make_qwen35_checkpoint.py").string() + "' " +
          variant + " '" + dir.string() + "' --vocab " + std::to_string(kVocab) + " --no-expected";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    try {
      // The message is kept and not reported here, so that SetUp can show it when it finds state_
      // null.
      state_ = std::make_unique<ServerState>(load_model_state(moe_.string()));
    } catch (const std::exception& e) {
      load_error_ = e.what();
    }
  }
  static void TearDownTestSuite() {
    // The model was loaded from files under root_, so it is released before the directory.
    state_.reset();
    root_.reset();
  }

  void SetUp() override {
    // The skip comes first: without the peers nothing was loaded, and the assertions below would
    // report a failure instead.
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(fs::exists(binary())) << binary() << " is missing: build win-tarvo-server";
    ASSERT_TRUE(state_ != nullptr) << "the expert checkpoint does not load: " << load_error_;
  }

  static inline std::string skip_, load_error_;
  static inline std::unique_ptr<testkit::TempDir> root_;
  static inline std::unique_ptr<ServerState> state_;
  static inline fs::path moe_, hybrid_;
};

TEST_F(Qwen35MoeServer, ServesAsTheDirectRunAndTheReferencesAcrossReloads) {
  constexpr int kTokens = 16;
  const int rows = renderable_vocab();
  ASSERT_GT(rows, 0);
  const Json moe_body = question(kMoeName, kTokens);
  const Json hybrid_body = question(kHybridName, kTokens);
  const std::vector<int32_t> ids = prompt_ids(*state_, moe_body);
  // The model name must not alter the prompt, since one list of ids feeds both references.
  ASSERT_EQ(prompt_ids(*state_, hybrid_body), ids);
  const Greedy moe_ref = reference_greedy(moe_, rows, ids, kTokens, root_->path());
  const Greedy hybrid_ref = reference_greedy(hybrid_, rows, ids, kTokens, root_->path());
  ASSERT_EQ(moe_ref.tokens.size(), static_cast<size_t>(kTokens));
  ASSERT_EQ(hybrid_ref.tokens.size(), static_cast<size_t>(kTokens));
  for (const Greedy* g : {&moe_ref, &hybrid_ref}) {
    // The reference script doesn't stop at an end token but the server would, so such an id would
    // make the texts differ in length.
    for (int32_t id : g->tokens) ASSERT_FALSE(state_->tokenizer.is_end(id)) << "it would stop";
    // A smaller gap could let rounding in lower precision pick the other token, and a mismatch
    // would then say nothing about the server.
    EXPECT_GT(g->margin, 1e-4) << "the reference's choices are too close to compare";
  }
  const std::string want_moe = served_text(state_->tokenizer, moe_ref.tokens);
  const std::string want_hybrid = served_text(state_->tokenizer, hybrid_ref.tokens);
  // With equal texts, a reload that left the old model in place would go unnoticed.
  ASSERT_NE(want_moe, want_hybrid);
  EXPECT_EQ(greedy_text(*state_, moe_body), want_moe) << "the direct run";

  const fs::path home = root_->path() / "home";
  fs::create_directories(home);
  const fs::path hope = home / "hope.txt", reap = home / "reap.txt";
  ServerProcess server(
      moe_, home,
      {"QETA_RELOAD=1", "QETA_HOPE_STATS=" + hope.string(), "QETA_REAP_STATS=" + reap.string()});
  ASSERT_TRUE(server.wait_ready()) << server.log();
  EXPECT_EQ(curl_completion(server, moe_body, home), want_moe) << server.log();
  const Json client = openai_completion(server, moe_body, home);
  // A missing key reads as an empty string and fails the comparison with the client's output
  // printed, instead of throwing.
  EXPECT_EQ(client.value("whole", ""), want_moe) << client.dump() << server.log();
  EXPECT_EQ(client.value("streamed", ""), want_moe) << client.dump() << server.log();

  // Every layer, with its eight experts; every layer saw every token of the three requests.
  const StatsView first = read_stats(hope, reap);
  const std::set<int> layers = {0, 1, 2, 3};
  EXPECT_EQ(first.hope_layers, layers);
  EXPECT_EQ(first.reap_layers, layers);
  EXPECT_EQ(first.expert_lines, kLayers * kExperts);
  EXPECT_LT(first.max_expert, kExperts);
  ASSERT_EQ(first.reap_counts.size(), 4u);
  const unsigned long long slots = first.reap_counts.at(0);
  // The last generated token is never fed back, so a request runs the prompt plus 15 tokens, each
  // choosing two experts per layer. A prompt of 20 ids would give at least 3 * 35 * 2 = 210.
  EXPECT_GE(slots, static_cast<unsigned long long>(3 * (ids.size() + kTokens - 1) * kTopK));
  for (const auto& [layer, count] : first.reap_counts) EXPECT_EQ(count, slots) << layer;

  httplib::Client c("127.0.0.1", server.port());
  c.set_read_timeout(300, 0);
  // An assertion in the lambda leaves only the lambda, so each call is wrapped in
  // ASSERT_NO_FATAL_FAILURE to end the test as well.
  const auto reload = [&](const fs::path& model) {
    auto r =
        c.Post("/api/v1/models/reload", Json{{"model", model.string()}}.dump(), "application/json");
    // The result is empty when no response arrived, so it is tested before the status is read.
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body << server.log();
  };
  ASSERT_NO_FATAL_FAILURE(reload(hybrid_));
  EXPECT_EQ(curl_completion(server, hybrid_body, home), want_hybrid) << server.log();
  ASSERT_NO_FATAL_FAILURE(reload(moe_));
  EXPECT_EQ(curl_completion(server, moe_body, home), want_moe) << server.log();
  // The same checkpoint again: the counts go on from where they were.
  const StatsView again = read_stats(hope, reap);
  // Still 32 lines: neither the other model nor the second load added any to the file.
  EXPECT_EQ(again.expert_lines, kLayers * kExperts);
  // Strictly greater than after three requests. Counts begun afresh would hold a single request,
  // about a third of slots, and fail here.
  for (const auto& [layer, count] : again.reap_counts) EXPECT_GT(count, slots) << layer;
}

}  // namespace
}  // namespace quon::arch_peer
