// The mixture-of-experts forwards (Qwen 3 MoE and Mixtral layers) against an independent numpy
// forward over tiny random checkpoints in the published quantised layout, the streamed experts
// against the resident ones, and the block's routing, remapping and failure rows.
#include "win-tarvo-server/arch/qwen3moe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/temp_home.h"
#include "win-tarvo-server/arch/llama.h"
#include "win-tarvo-server/foundation/json.h"
#include "win-tarvo-server/generate/arch_registry.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/model/weight_loading.h"
#include "win-tarvo-server/stream/moe/moe_routing.h"
#include "win-tarvo-server/stream/prepare_weights.h"

namespace quon {
namespace {

// Checks the forwards and the expert block against reference results written by a Python
// generator. A checkpoint is generated once per variant and loaded afresh for each case;
// teacher_forced then replays its tokens and the rows are compared with the stored logits.
// Streaming is fixed per process, so streamed runs happen in a child copy of this binary that
// hands its logits and cache counters back through a text file. The forwards keep their attention
// cache in process-wide variables, which is why each new prompt is preceded by setting the reset
// flag.
struct Checkpoint {
  // Not owned: it points into the static map of generated(). The streamed child leaves it null and
  // loads from a path.
  const testkit::TempDir* dir = nullptr;
  ModelConfig config;
  WeightMap weights;
  json::Value expected;

  std::vector<int32_t> ids(const char* key) const {
    std::vector<int32_t> v;
    for (const json::Value& x : expected[key].arr) v.push_back(static_cast<int32_t>(x.num));
    return v;
  }
  // Step 0 is the last prompt position; step i after that belongs to the i-th decode token.
  std::vector<float> logits(size_t step) const {
    std::vector<float> v;
    for (const json::Value& x : expected["logits"].arr[step].arr) {
      v.push_back(static_cast<float>(x.num));
    }
    return v;
  }
};

void generate(const std::string& variant, const std::string& dir) {
  const std::string script =
      (testkit::source_dir() / "win-tarvo-server/arch/testdata/make_moe_checkpoint.py").string();
  // The paths are quoted for the shell but the variant is not, so it has to be a plain word.
  const std::string cmd = "/usr/bin/python3 '" + script + "' " + variant + " '" + dir + "'";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("generator failed: " + cmd);
}

// Each variant is generated once per test process: the reference forward is the slow part.
const testkit::TempDir& generated(const std::string& variant) {
  // Static, so the directories outlive every Checkpoint that points to one, and are removed when
  // the process ends.
  static std::map<std::string, std::unique_ptr<testkit::TempDir>> dirs;
  auto& dir = dirs[variant];
  if (!dir) {
    dir = std::make_unique<testkit::TempDir>("moe-" + variant);
    generate(variant, dir->path().string());
  }
  return *dir;
}

// The files are shared between cases but the weight map is loaded anew, so a case may erase or
// replace entries without affecting the others.
Checkpoint make_checkpoint(const std::string& variant) {
  Checkpoint c;
  c.dir = &generated(variant);
  c.config = load_config(c.dir->path().string());
  c.weights = load_weights(c.dir->path().string());
  c.expected = json::parse_file((c.dir->path() / "expected.json").string());
  return c;
}

// One-dimensional, because the forward takes its token count from axis 0.
mx::array tokens_of(const std::vector<int32_t>& ids) {
  return mx::array(ids, {static_cast<int32_t>(ids.size())}, mx::int32);
}

// Packs and evaluates before taking the pointer: a lazy array has no data yet, and a strided one
// would be read in the wrong order.
std::vector<float> host(mx::array a) {
  a = mx::contiguous(mx::astype(a, mx::float32));
  a.eval();
  const float* p = a.data<float>();
  return std::vector<float>(p, p + a.size());
}

// T must be the C++ type of dt, since the evaluated buffer is read directly as T.
template <typename T>
std::vector<T> host_as(mx::array a, mx::Dtype dt) {
  a = mx::contiguous(mx::astype(a, dt));
  a.eval();
  const T* p = a.data<T>();
  return std::vector<T>(p, p + a.size());
}

// The strict comparison keeps the first of equal maxima, so ties go to the lowest token id.
int32_t argmax(const std::vector<float>& v) {
  size_t best = 0;
  for (size_t i = 1; i < v.size(); ++i) {
    if (v[i] > v[best]) best = i;
  }
  return static_cast<int32_t>(best);
}

// Chosen by the variant's name: one containing "bf16" is allowed 0.1 per logit, the others 0.0001.
float tolerance(const Checkpoint& c) {
  return c.expected["variant"].str.find("bf16") != std::string::npos ? 0.1f : 1e-4f;
}

void expect_close(const std::vector<float>& got, const std::vector<float>& want, float tol,
                  const std::string& what) {
  // The sizes must agree before the loop indexes both vectors. A failure here leaves this helper
  // only; the calling test goes on.
  ASSERT_EQ(got.size(), want.size()) << what;
  float worst = 0;
  size_t at = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    const float d = std::fabs(got[i] - want[i]);
    if (!(d <= worst)) {
      worst = d;
      at = i;
    }
  }
  EXPECT_LE(worst, tol) << what << ": logit " << at << " is " << got[at] << ", reference "
                        << want[at];
}

// Prefill of the prompt, then one step per decode token: every row of logits, in order.
std::vector<std::vector<float>> teacher_forced(const Checkpoint& c) {
  // Looked up by architecture name, so the same cases drive both the Qwen and the Mixtral forward.
  const ArchForwardFn& forward = ArchRegistry::instance().get(c.config.arch);
  std::vector<std::vector<float>> rows;
  // Set once, before the prompt: the decode steps below must continue on the cache the prompt
  // filled.
  arch_reset_flag() = true;
  rows.push_back(host(forward(tokens_of(c.ids("prompt")), c.weights, c.config)));
  // Feeds the reference's tokens and not the model's own choices, so one wrong row does not change
  // the input of the next.
  for (int32_t t : c.ids("decode"))
    rows.push_back(host(forward(tokens_of({t}), c.weights, c.config)));
  return rows;
}

// The Mixtral layers run inside the Llama family's forward, which counts its own cache length.
int32_t family_cache_len(const Checkpoint& c) {
  return c.config.arch == "MixtralForCausalLM" ? llama::cache_len : qwen3moe::cache_len;
}

class MoeVariant : public ::testing::TestWithParam<std::string> {};

TEST_P(MoeVariant, PrefillAndDecodeMatchReference) {
  Checkpoint c = make_checkpoint(GetParam());
  const std::vector<std::vector<float>> rows = teacher_forced(c);
  // One prefill row and four decode rows.
  ASSERT_EQ(rows.size(), 5u);
  for (size_t i = 0; i < rows.size(); ++i) {
    expect_close(rows[i], c.logits(i), tolerance(c),
                 i == 0 ? "prefill" : "decode step " + std::to_string(i - 1));
  }
  // Every token fed is counted once: the 4 decode tokens and the prompt's 9 make 13.
  EXPECT_EQ(family_cache_len(c), 13);
}

// Unlike the teacher-forced case, each choice is fed back, so a wrong token also changes
// everything after it.
TEST_P(MoeVariant, GreedyTokensMatchReference) {
  Checkpoint c = make_checkpoint(GetParam());
  const ArchForwardFn& forward = ArchRegistry::instance().get(c.config.arch);
  const std::vector<int32_t> want = c.ids("greedy");
  arch_reset_flag() = true;
  std::vector<float> row = host(forward(tokens_of(c.ids("greedy_prompt")), c.weights, c.config));
  std::vector<int32_t> got;
  for (size_t i = 0; i < want.size(); ++i) {
    got.push_back(argmax(row));
    // The last token needs no further forward, as no choice follows it.
    if (i + 1 < want.size()) row = host(forward(tokens_of({got.back()}), c.weights, c.config));
  }
  EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(Checkpoints, MoeVariant,
                         ::testing::Values("qwen3moe_q4", "qwen3moe_nobias", "qwen3moe_bf16",
                                           "mixtral_q4"));

// Counts the evaluations the forward starts.
struct EvalCounter : mx::EvalObserver {
  int calls = 0;
  void node(const char*, const std::vector<mx::array>&, const std::vector<mx::array>&,
            int64_t) override {}
  // Evaluations that ran no node are left out, so asking again for a finished array does not raise
  // the count.
  void evaluated(int64_t, int64_t, size_t nodes) override { calls += nodes > 0 ? 1 : 0; }
};

// The resident path evaluates nothing itself: one asynchronous evaluation per layer and no
// layer-boundary call, none at all while fine-tuning trains, and the same values either way.
TEST(MoeForward, OneEvaluationPerLayerUnlessTrainingAndTheSameValues) {
  Checkpoint c = make_checkpoint("qwen3moe_q4");
  const std::vector<int32_t> prompt = c.ids("prompt");
  std::vector<float> rows[2];
  int counts[2] = {0, 0};
  // Run 0 is plain inference and run 1 has the training flag set; both start from an empty cache
  // with the same prompt.
  for (int training = 0; training < 2; ++training) {
    EvalCounter counter;
    arch_train_moe_flag() = training == 1;
    arch_reset_flag() = true;
    // The counter lives for one pass of the loop, so the earlier observer has to be put back
    // before it goes out of scope.
    mx::EvalObserver* before = mx::set_eval_observer(&counter);
    mx::array logits = qwen3moe::forward(tokens_of(prompt), c.weights, c.config);
    // Evaluated while the counter is still installed: this is the one evaluation beyond those the
    // layers start.
    logits.eval();
    mx::set_eval_observer(before);
    // The flag is process-wide and would otherwise stay set for later cases.
    arch_train_moe_flag() = false;
    counts[training] = counter.calls;
    rows[training] = host(logits);
  }
  // One evaluation per layer plus the final one. With training on, nothing is queued and the final
  // evaluation computes the whole graph.
  EXPECT_EQ(counts[0], c.config.num_hidden_layers + 1);
  EXPECT_EQ(counts[1], 1);
  // Exact equality: when the work is evaluated must not change a single value.
  EXPECT_EQ(rows[0], rows[1]);
  ASSERT_TRUE(arch_last_hidden().has_value());
  // A single row although the prompt has several tokens, because only the last position's hidden
  // state is kept.
  EXPECT_EQ(arch_last_hidden()->shape(), (mx::Shape{1, c.config.hidden_size}));
}

// A checkpoint whose embedding is not packed fails on its first forward.
TEST(MoeForward, APlainEmbeddingIsRefused) {
  Checkpoint c = make_checkpoint("qwen3moe_q4");
  // The weight stays in the map, so it is the missing scales alone that the forward must reject.
  c.weights.erase("model.embed_tokens.scales");
  arch_reset_flag() = true;
  try {
    qwen3moe::forward(tokens_of({1, 2}), c.weights, c.config);
    ADD_FAILURE() << "a plain embedding table was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "weight missing: model.embed_tokens.scales");
  }
}

// --- streamed against resident ----------------------------------------------------------------
// The streaming switch is read once per process, so the streamed side runs in a child: this
// binary again, limited to the child case below, with the switch and capacity in its
// environment. It writes its logits bit for bit and the cache's counters to a file.
TEST(MoeStreamChild, WriteStreamedRun) {
  // In an ordinary run of the binary these variables are unset and the case skips itself.
  const char* out = std::getenv("QETA_MOE_TEST_OUT");
  const char* dir = std::getenv("QETA_MOE_TEST_DIR");
  if (out == nullptr || dir == nullptr) GTEST_SKIP() << "runs only as the streamed child";
  ASSERT_TRUE(moe_stream_config().stream);
  Checkpoint c;
  c.config = load_config(dir);
  c.weights = load_weights(dir);
  c.expected = json::parse_file(std::string(dir) + "/expected.json");
  std::ofstream f(out);
  ExpertCache* cache = nullptr;
  // The second run repeats the same tokens on the cache the first one filled. The counters are
  // running totals, so comparing the two lines shows what the repeat added.
  for (int run = 0; run < 2; ++run) {
    for (const std::vector<float>& row : teacher_forced(c)) {
      for (float v : row) {
        // Written as the integer of the float's bits, since default decimal output would round and
        // hide small differences.
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        f << bits << ' ';
      }
      f << '\n';
    }
    // Returns the process's one cache, so the pointer stays valid for the reload part below.
    cache = &qwen3moe::expert_cache(c.weights);
    f << "counters " << cache->misses << ' ' << cache->hits << ' ' << cache->evictions << ' '
      << cache->capacity() << '\n';
  }
  // A load of another model empties the cache: the same layers and ids load again.
  if (const char* other = std::getenv("QETA_MOE_TEST_RELOAD")) {
    install_arch_registry_lookup();  // as the program does before its first load
    ModelLoadState st;
    st.model_dir = other;
    st.config = load_config(other);
    // Loading through the program's own path is what empties the expert cache; a plain
    // load_weights would leave the old experts in it.
    prepare_model_weights(st);
    // Written before any forward of the new model, while layer 0 should hold no expert.
    f << "after_load " << cache->held(0) << '\n';
    c.config = st.config;
    c.weights = std::move(st.weights);
    c.expected = json::parse_file(std::string(other) + "/expected.json");
    // Misses are never reset by the load here, so the new model's share is the difference from
    // this value.
    const uint64_t misses = cache->misses;
    for (const std::vector<float>& row : teacher_forced(c)) {
      for (float v : row) {
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        f << bits << ' ';
      }
      f << '\n';
    }
    f << "reload_misses " << cache->misses - misses << '\n';
  }
}

struct ChildRun {
  std::vector<std::vector<float>> rows;
  // One entry per run, in the order misses, hits, evictions, capacity.
  std::vector<std::vector<uint64_t>> counters;
  // Minus one means that the child wrote no such line, which is normal when no reload was asked
  // for.
  int64_t after_load = -1;
  int64_t reload_misses = -1;
};

// Starts this binary again through the shell with streaming on and the given capacity, waits for
// it, and parses its file. A non-empty `reload` names a second checkpoint to load after the two
// runs.
ChildRun run_streamed(const std::string& dir, int cap, const std::string& reload = "") {
  testkit::TempDir tmp("moe-child");
  const std::string out = (tmp.path() / "rows.txt").string();
  // Assignments in front of the command reach the child only, so this process keeps streaming off.
  std::string cmd = "QETA_MOE_STREAM=1 QETA_MOE_ECAP=" + std::to_string(cap) +
                    " QETA_MOE_TEST_OUT='" + out + "' QETA_MOE_TEST_DIR='" + dir + "' ";
  if (!reload.empty()) cmd += "QETA_MOE_TEST_RELOAD='" + reload + "' ";
  char self[4096];
  // Resolved here because inside the shell command /proc/self would mean another process. readlink
  // writes no terminator, hence the spare byte and the explicit zero.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) throw std::runtime_error("cannot find the test binary");
  self[n] = '\0';
  cmd += std::string("'") + self + "' --gtest_filter=MoeStreamChild.WriteStreamedRun >/dev/null";
  // A failed assertion in the child gives a non-zero status and so ends up here, before its file
  // is read.
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("streamed child failed");
  ChildRun r;
  std::ifstream f(out);
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string head;
    // Lines are told apart by their first word; a line without a known word is a row of logits.
    if (line.rfind("counters", 0) == 0) {
      in >> head;
      std::vector<uint64_t> v(4);
      for (auto& x : v) in >> x;
      r.counters.push_back(v);
    } else if (line.rfind("after_load", 0) == 0) {
      in >> head >> r.after_load;
    } else if (line.rfind("reload_misses", 0) == 0) {
      in >> head >> r.reload_misses;
    } else {
      std::vector<float> row;
      uint32_t bits;
      while (in >> bits) {
        float v;
        std::memcpy(&v, &bits, 4);
        row.push_back(v);
      }
      r.rows.push_back(row);
    }
  }
  return r;
}

TEST(MoeStream, StreamedLogitsEqualResidentBitForBitAndTheCacheHitsAndEvicts) {
  // With streaming on in this process, the rows below would compare the streamed path with itself.
  ASSERT_FALSE(moe_stream_config().stream) << "QETA_MOE_STREAM is set in this environment";
  Checkpoint c = make_checkpoint("qwen3moe_q4");
  const std::vector<std::vector<float>> resident = teacher_forced(c);
  // Capacity 2 is too small for the routed experts and must evict; 8 holds every expert of a
  // layer.
  for (int cap : {2, 8}) {
    SCOPED_TRACE("capacity " + std::to_string(cap));
    const ChildRun s = run_streamed(c.dir->path().string(), cap);
    // The child replays the sequence twice: 10 rows against 5 resident ones, so row 7 is compared
    // with resident row 2.
    ASSERT_EQ(s.rows.size(), 2 * resident.size());
    for (size_t i = 0; i < s.rows.size(); ++i) {
      EXPECT_EQ(s.rows[i], resident[i % resident.size()]) << "row " << i;
    }
    ASSERT_EQ(s.counters.size(), 2u);
    const auto& first = s.counters[0];
    const auto& second = s.counters[1];
    EXPECT_EQ(first[3], static_cast<uint64_t>(cap));
    EXPECT_GT(first[0], 0u);
    if (cap == 8) {
      // Every expert of the three layers fits: the repeated run loads nothing.
      EXPECT_EQ(first[2], 0u);
      // Equal running totals mean that the second run missed nothing.
      EXPECT_EQ(second[0], first[0]) << "the repeated prompt called the loader";
      EXPECT_GT(second[1], first[1]);
    } else {
      // Two of eight per layer: least recently used experts are dropped and loaded again.
      EXPECT_GT(first[2], 0u);
      EXPECT_GT(second[0], first[0]);
      EXPECT_GT(second[2], first[2]);
    }
  }
}

TEST(MoeStream, AReloadEmptiesTheCacheSoTheNewModelsExpertsAreLoaded) {
  Checkpoint a = make_checkpoint("qwen3moe_q4");
  Checkpoint b = make_checkpoint("qwen3moe_nobias");
  // Computed resident in this process, so it cannot be affected by experts the child has cached.
  const std::vector<std::vector<float>> want_b = teacher_forced(b);
  testkit::TempHome home;
  const ChildRun s = run_streamed(a.dir->path().string(), 8, b.dir->path().string());
  EXPECT_EQ(s.after_load, 0);
  EXPECT_GT(s.reload_misses, 0);
  // The first model's two runs fill rows 0 to 9, so the reloaded model's rows start at 10.
  ASSERT_EQ(s.rows.size(), 10u + want_b.size());
  for (size_t i = 0; i < want_b.size(); ++i) EXPECT_EQ(s.rows[10 + i], want_b[i]) << "row " << i;
}

// --- the block's rows ---------------------------------------------------------------------------

// A stacked packed tensor of `experts` entries whose words are the expert's id, so a slice
// tells which expert it came from.
WeightMap expert_map(int experts, bool biases, const std::string& prefix) {
  WeightMap w;
  const int h = 64, inter = 64;
  std::vector<uint32_t> words;
  // Each expert gets 64 rows of 8 words, 512 in all. Eight 32-bit words hold 64 features at 4 bits
  // each.
  for (int e = 0; e < experts; ++e) words.insert(words.end(), inter * h / 8, e);
  for (const char* p : {"gate_proj", "up_proj", "down_proj"}) {
    const std::string stem = prefix + "switch_mlp." + p;
    w.emplace(stem + ".weight", mx::array(words, {experts, inter, h / 8}, mx::uint32));
    // One scale per row makes a single group of all 64 features.
    w.emplace(stem + ".scales", mx::ones({experts, inter, 1}));
    if (biases) w.emplace(stem + ".biases", mx::zeros({experts, inter, 1}));
  }
  return w;
}

TEST(MoeBlock, Rows) {
  // Prefix choice: a block_sparse_moe router wins, anything else is under "mlp.".
  WeightMap mixtral;
  // The prefix depends on the name being present, so the tensor's shape does not matter. Layer 2
  // of the same map shows that the choice is made per layer.
  mixtral.emplace("model.layers.3.block_sparse_moe.gate.weight", mx::zeros({1}));
  EXPECT_EQ(qwen3moe::moe_prefix(mixtral, 3), "model.layers.3.block_sparse_moe.");
  EXPECT_EQ(qwen3moe::moe_prefix(mixtral, 2), "model.layers.2.mlp.");
  EXPECT_EQ(qwen3moe::moe_prefix({}, 0), "model.layers.0.mlp.");

  // Routing of (0.1, 0.4, 0.3, 0.2) with k = 2: ids 1, 2; weights over their own sum, or over
  // the top three with a denominator width of 3.
  const mx::array probs = mx::array({0.1f, 0.4f, 0.3f, 0.2f}, {1, 4});
  const mx::array order = mx::argsort(mx::negative(probs), -1);
  EXPECT_EQ(host_as<int32_t>(mx::slice(order, {0, 0}, {1, 2}), mx::int32),
            (std::vector<int32_t>{1, 2}));
  struct Row {
    int32_t denom;
    std::vector<float> want;
  };
  // Widths 0 and 2 both divide by 0.4 + 0.3. Width 16 exceeds the four experts, so the sum covers
  // all of them, is 1, and leaves the probabilities as they are.
  for (const Row& r : {Row{0, {0.4f / 0.7f, 0.3f / 0.7f}}, Row{3, {0.4f / 0.9f, 0.3f / 0.9f}},
                       Row{2, {0.4f / 0.7f, 0.3f / 0.7f}}, Row{16, {0.4f, 0.3f}}}) {
    const std::vector<float> got = host(moe_topk_weights(probs, order, 2, r.denom));
    ASSERT_EQ(got.size(), 2u);
    for (int j = 0; j < 2; ++j) EXPECT_NEAR(got[j], r.want[j], 1e-6) << "denom " << r.denom;
  }
  // Probabilities without a row axis are refused.
  EXPECT_THROW(moe_topk_weights(mx::array({0.5f, 0.5f}), order, 1, 0), std::out_of_range);

  // Six or nine suffixes, in projection order.
  const std::string base = "model.layers.0.mlp.switch_mlp.";
  EXPECT_EQ(qwen3moe::expert_suffixes(expert_map(2, true, "model.layers.0.mlp."), base),
            (std::vector<std::string>{"gate_proj.weight", "gate_proj.scales", "gate_proj.biases",
                                      "up_proj.weight", "up_proj.scales", "up_proj.biases",
                                      "down_proj.weight", "down_proj.scales", "down_proj.biases"}));
  EXPECT_EQ(qwen3moe::expert_suffixes(expert_map(2, false, "model.layers.0.mlp."), base),
            (std::vector<std::string>{"gate_proj.weight", "gate_proj.scales", "up_proj.weight",
                                      "up_proj.scales", "down_proj.weight", "down_proj.scales"}));

  // Experts 5, 2, 5, 9 give stacks of 2, 5, 9 and positions [[1, 0], [1, 2]].
  qwen3moe::clear_expert_cache();
  const WeightMap w = expert_map(10, false, "model.layers.0.mlp.");
  ModelConfig cfg;
  cfg.num_experts = 10;
  cfg.num_experts_per_tok = 2;
  // Unsigned like the ids that routing produces, with expert 5 chosen by both rows.
  const mx::array inds = mx::array({5u, 2u, 5u, 9u}, {2, 2}, mx::uint32);
  const qwen3moe::StreamedExperts s = qwen3moe::stream_experts(w, 0, inds, cfg);
  EXPECT_EQ(host_as<int32_t>(s.local_inds, mx::int32), (std::vector<int32_t>{1, 0, 1, 2}));
  EXPECT_EQ(s.local_inds.shape(), (mx::Shape{2, 2}));
  EXPECT_EQ(s.stacked.size(), 6u);
  const mx::array& stack = s.stacked.at("down_proj.weight");
  // Three entries for four routed ids: the repeated expert is stacked once.
  EXPECT_EQ(stack.shape(), (mx::Shape{3, 64, 8}));
  for (int j = 0; j < 3; ++j) {
    // The first word of each entry is its expert's id, which proves both the choice and the
    // ascending order.
    EXPECT_EQ(host_as<uint32_t>(mx::slice(stack, {j, 0, 0}, {j + 1, 1, 1}), mx::uint32)[0],
              (std::vector<uint32_t>{2, 5, 9})[j]);
  }

  // A routed id outside the expert count names the layer and the id.
  try {
    // Id 10 is the first one past the valid range of 0 to 9; id 1 beside it is fine, so the
    // message must pick out the bad one.
    qwen3moe::stream_experts(w, 0, mx::array({1u, 10u}, {1, 2}, mx::uint32), cfg);
    ADD_FAILURE() << "an id past the table was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "qwen3moe: layer 0 routed expert id 10, but the model has 10 experts");
  }

  // Missing tensors: the router's scales even when its words are there, an expert stack on
  // the resident path, and a stack the streamed loader cannot find.
  const mx::array x = mx::ones({1, 64});
  WeightMap router = w;
  router.emplace("model.layers.0.mlp.gate.weight", mx::zeros({10, 8}, mx::uint32));
  struct Missing {
    std::function<void()> call;
    std::string text;
  };
  // Here the router is complete, so routing succeeds and the error has to come from the expert
  // stacks.
  WeightMap no_up = router;
  no_up.emplace("model.layers.0.mlp.gate.scales", mx::ones({10, 1}));
  no_up.erase("model.layers.0.mlp.switch_mlp.up_proj.weight");
  const std::vector<Missing> missing = {
      {[&] { qwen3moe::moe_route(x, router, 0, cfg); },
       "weight missing: model.layers.0.mlp.gate.scales"},
      {[&] { qwen3moe::moe_mlp(x, no_up, 0, cfg).eval(); },
       "weight missing: model.layers.0.mlp.switch_mlp.up_proj.weight"},
      {[&] {
         // Experts 2, 5 and 9 of this layer were loaded above; emptying the cache makes the loader
         // look for the missing tensor instead of reusing them.
         qwen3moe::clear_expert_cache();
         qwen3moe::stream_experts(no_up, 0, mx::array({1u, 2u}, {1, 2}, mx::uint32), cfg);
       },
       "weight missing: model.layers.0.mlp.switch_mlp.up_proj.weight"},
  };
  for (const Missing& m : missing) {
    try {
      m.call();
      ADD_FAILURE() << "no error, expected " << m.text;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), m.text);
    }
  }

  // Empty feature axes are refused before any product.
  for (const auto& [name, shape] : std::vector<std::pair<std::string, mx::Shape>>{
           {"model.layers.0.mlp.gate.scales", {10, 0}},
           {"model.layers.0.mlp.gate.weight", {10, 0}}}) {
    // Starts from the map with a complete router. Its missing up_proj stack plays no part, because
    // moe_route does not read the expert tensors.
    WeightMap bad = no_up;
    bad.insert_or_assign(name, name.find("scales") != std::string::npos
                                   ? mx::zeros(shape)
                                   : mx::zeros(shape, mx::uint32));
    EXPECT_THROW(qwen3moe::moe_route(x, bad, 0, cfg), std::runtime_error) << name;
  }
  // The same refusal when the input, and not a tensor, has no features.
  EXPECT_THROW(qwen3moe::moe_route(mx::zeros({1, 0}), no_up, 0, cfg), std::runtime_error);
  // Drops the made-up experts, which would otherwise answer for layer 0 of a real checkpoint in a
  // later case.
  qwen3moe::clear_expert_cache();
}

// Capacity defaults and the denominator width, read once per process: each row in a child.
TEST(MoeBlock, CapacityAndDenominatorComeFromTheEnvironmentOnce) {
  // A fresh process per row: a forked one would inherit values this process has read.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Row {
    const char* ecap;
    const char* denom;
    int32_t want_cap;
    int32_t want_denom;
  };
  // A capacity of "0" or "abc" falls back to 8, and a negative denominator width counts as 0;
  // valid numbers are taken as given.
  for (const Row& r : {Row{nullptr, nullptr, 8, 0}, Row{"0", "3", 8, 3}, Row{"abc", "-3", 8, 0},
                       Row{"12", "16", 12, 16}}) {
    // The child sets or removes both variables before the first read, then changes the width to 99
    // and expects the old value, which shows that it is read once. No expert is loaded, so an
    // empty weight map is enough.
    EXPECT_EXIT(
        {
          if (r.ecap)
            setenv("QETA_MOE_ECAP", r.ecap, 1);
          else
            unsetenv("QETA_MOE_ECAP");
          if (r.denom)
            setenv("QETA_MOE_DENOM_K", r.denom, 1);
          else
            unsetenv("QETA_MOE_DENOM_K");
          const bool ok =
              qwen3moe::expert_cache({}).capacity() == r.want_cap && moe_denom_k() == r.want_denom;
          setenv("QETA_MOE_DENOM_K", "99", 1);
          std::exit(ok && moe_denom_k() == r.want_denom ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << (r.ecap ? r.ecap : "unset") << " / " << (r.denom ? r.denom : "unset");
  }
}

}  // namespace
}  // namespace quon
