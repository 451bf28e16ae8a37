// The Qwen4Exp forward over the tiny generated checkpoints of testdata/make_qwen4exp_checkpoint.py:
// against the float64 transcription's logits and greedy ids, against itself across prompt
// splits, the hyper-connection rules (equal fresh streams, one stream), the forward's flags, the
// registration and the load-time check.
#include "win-tarvo-server/arch/qwen4exp/forward.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "testkit/shell.h"
#include "testkit/temp_home.h"
#include "win-tarvo-server/arch/qwen38/testdata/fixture_cache.h"
#include "win-tarvo-server/arch/qwen38/testdata/test_arrays.h"
#include "win-tarvo-server/arch/qwen4exp/model_load.h"
#include "win-tarvo-server/arch/qwen4exp/qlin.h"
#include "win-tarvo-server/arch/qwen4exp/seq_state.h"
#include "win-tarvo-server/arch/qwen4exp/weight_check.h"
#include "win-tarvo-server/foundation/json.h"
#include "win-tarvo-server/generate/arch_flags.h"
#include "win-tarvo-server/generate/arch_registry.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/model/weight_loading.h"

namespace quon::qwen4exp {
namespace {

namespace fs = std::filesystem;
using test_arrays::error_of;
using test_arrays::max_diff;
using test_arrays::values;

// Width of one stream in the generated checkpoints; an embedded row is hc times this.
constexpr int kHidden = 64;

// Looks for the package files in one fixed directory instead of starting Python, so copies
// installed elsewhere count as absent and the tests are skipped.
bool have_torch() {
  const fs::path dist = "/usr/lib/python3/dist-packages";
  return fs::exists(dist / "torch/__init__.py") && fs::exists(dist / "numpy/__init__.py");
}

// A loaded checkpoint together with the reference results its generator wrote to expected.json.
struct Model {
  fs::path dir;
  ModelConfig config;
  WeightMap weights;
  json::Value expected;
};

// One generated checkpoint per stream count, made once for all the binary's processes.
Model& model(int hc) {
  // The map holds pointers and entries are never removed, so a returned reference stays valid
  // while other stream counts are loaded.
  static std::map<int, std::unique_ptr<Model>> models;
  // The stream count whose directory the row readers use now. Zero matches no count the tests ask
  // for, so the first call always takes the switching branch below.
  static int current = 0;
  auto& slot = models[hc];
  if (!slot) {
    const fs::path td = testkit::source_dir() / "win-tarvo-server/arch/qwen4exp/testdata";
    const fs::path shared = testkit::source_dir() / "win-tarvo-server/arch/testdata";
    const fs::path gen = td / "make_qwen4exp_checkpoint.py";
    // The key is the full text of the three scripts, so an edit to any of them changes it.
    const std::string key = testkit::read_file(gen) + testkit::read_file(td / "ref_moe_ple.py") +
                            testkit::read_file(shared / "make_dense_checkpoint.py");
    auto m = std::make_unique<Model>();
    m->dir = fixture_cache::cached(
        "qwen4exp-hc" + std::to_string(hc), key, [&](const fs::path& scratch, const fs::path&) {
          const std::string cmd = "/usr/bin/python3 " + testkit::shell_quote(gen.string()) + " " +
                                  testkit::shell_quote(scratch.string()) + " --hc " +
                                  std::to_string(hc);
          // Throwing here leaves the slot empty, so a later call for the same count tries again.
          if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
        });
    m->config = load_config(m->dir.string());
    m->weights = load_weights(m->dir.string());
    m->expected = json::parse_file((m->dir / "expected.json").string());
    slot = std::move(m);
    current = 0;
  }
  // The row readers follow the loaded model's directory; switching models is a model load.
  if (current != hc) {
    set_loaded_model_dir(slot->dir.string());
    on_model_load();
    // Asking for 2, then 1, then 2 again loads two checkpoints but switches three times, since the
    // third call finds current at 1.
    current = hc;
  }
  return *slot;
}

std::vector<int> ints(const json::Value& a) {
  std::vector<int> v;
  for (const json::Value& x : a.arr) v.push_back(static_cast<int>(x.num));
  return v;
}

// Flattens one level of nesting in row order: [[1, 2], [3, 4]] becomes 1, 2, 3, 4, the order in
// which the logits of several positions are compared. A flat list passes through as it is.
std::vector<double> numbers(const json::Value& a) {
  std::vector<double> v;
  for (const json::Value& x : a.arr) {
    if (x.arr.empty()) {
      v.push_back(x.num);
    } else {
      for (const json::Value& y : x.arr) v.push_back(y.num);
    }
  }
  return v;
}

mx::array tokens(const std::vector<int>& ids) {
  return mx::array(ids.data(), {static_cast<int>(ids.size())}, mx::int32);
}

// On a tie max_element returns the first maximum, so the lowest id wins.
int top_id(const mx::array& logits) {
  const std::vector<double> v = values(logits);
  return static_cast<int>(std::max_element(v.begin(), v.end()) - v.begin());
}

// With fresh set, the call starts a new sequence at position 0; otherwise the ids continue from
// the caches and position the previous call left.
mx::array run(const Model& m, const std::vector<int>& ids, bool fresh) {
  if (fresh) arch_reset_flag() = true;
  return forward(tokens(ids), m.weights, m.config);
}

// The parameter is the stream count, which each TEST_P body passes to model().
class Qwen4ExpForward : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    // A skip in SetUp returns at once and keeps the test body from running, so no checkpoint is
    // generated without torch.
    if (!have_torch()) GTEST_SKIP() << "/usr/bin/python3 with numpy and torch not found";
    // These flags are global and outlive a test, so each one starts from the same settings
    // whatever the previous test left behind.
    arch_active_seq() = 0;
    arch_reset_flag() = true;
    arch_all_logits_flag() = false;
    arch_draft_exit_layer() = -1;
  }
};

// A 9-token prompt and 4 decode steps give the transcription's logits after every call, and the
// greedy run picks its ids.
TEST_P(Qwen4ExpForward, PrefillAndDecodeFollowTheFloat64Transcription) {
  const Model& m = model(GetParam());
  const json::Value& e = m.expected;
  const std::vector<int> prompt = ints(e["prompt"]), decode = ints(e["decode"]);
  // The first entry answers the whole prompt and each later one a single decode token, so got[i]
  // lines up with row i of the expected logits.
  std::vector<mx::array> got{run(m, prompt, true)};
  for (int t : decode) got.push_back(run(m, {t}, false));
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].shape(), mx::Shape{m.config.vocab_size});
    EXPECT_LT(max_diff(values(got[i]), numbers(e["logits"].arr[i])), 1e-4) << "call " << i;
  }
  // 9 prompt tokens and 4 single steps: 9 + 4 = 13.
  EXPECT_EQ(seqs()[0].pos, 13);

  const std::vector<int> want = ints(e["greedy"]);
  std::vector<int> ids = ints(e["greedy_prompt"]), greedy;
  // Starts afresh; otherwise the greedy prompt would continue at position 13.
  mx::array logits = run(m, ids, true);
  for (size_t i = 0; i < want.size(); ++i) {
    greedy.push_back(top_id(logits));
    // The last wanted id needs no call after it: n ids take one prompt call and n - 1 steps.
    if (i + 1 < want.size()) logits = run(m, {greedy.back()}, false);
  }
  // The margin is printed so that a mismatch can be judged as a near tie or a real divergence.
  EXPECT_EQ(greedy, want) << "greedy margin " << e["greedy_margin"].num;
}

// The whole text in one call, or as a prompt and decode steps, ends on the same logits; the
// all-logits flag gives every prompt position and is cleared.
TEST_P(Qwen4ExpForward, OneCallAndPrefillPlusDecodeAgree) {
  const Model& m = model(GetParam());
  std::vector<int> text = ints(m.expected["prompt"]);
  const std::vector<int> decode = ints(m.expected["decode"]);
  // Has to be copied before the decode ids are appended to text below.
  const std::vector<int> prompt = text;
  text.insert(text.end(), decode.begin(), decode.end());
  const mx::array whole = run(m, text, true);
  mx::array split = run(m, prompt, true);
  // Only the last step's logits are kept; they belong to the same final token as those of the
  // single call.
  for (int t : decode) split = run(m, {t}, false);
  // Tighter than the 1e-4 allowed against the reference, because both sides come from this
  // implementation.
  EXPECT_LT(max_diff(values(whole), values(split)), 1e-6);

  arch_all_logits_flag() = true;
  const mx::array every = run(m, prompt, true);
  EXPECT_FALSE(arch_all_logits_flag());
  ASSERT_EQ(every.shape(), (mx::Shape{9, m.config.vocab_size}));
  EXPECT_LT(max_diff(values(every), numbers(m.expected["prompt_logits"])), 1e-4);

  // With a single token, only the rank tells the two modes apart: [vocab_size] without the flag,
  // [1, vocab_size] with it. The same one row goes through the head in both, hence the exact
  // comparison.
  const mx::array one = run(m, {prompt[0]}, true);
  ASSERT_EQ(one.shape(), mx::Shape{m.config.vocab_size});
  arch_all_logits_flag() = true;
  const mx::array rows = run(m, {prompt[0]}, true);
  EXPECT_FALSE(arch_all_logits_flag());
  ASSERT_EQ(rows.shape(), (mx::Shape{1, m.config.vocab_size}));
  EXPECT_EQ(values(rows), values(one));
}

// Freshly embedded, every stream holds the same row.
TEST_P(Qwen4ExpForward, AFreshEmbeddingHoldsEqualStreams) {
  const Model& m = model(GetParam());
  const int hc = GetParam();
  const mx::array h = embed_tokens(tokens({5, 17, 200}), m.weights, m.config);
  ASSERT_EQ(h.shape(), (mx::Shape{3, hc * kHidden}));
  const std::vector<double> v = values(h);
  for (int t = 0; t < 3; ++t) {
    for (int j = 1; j < hc; ++j) {
      for (int c = 0; c < kHidden; ++c) {
        // Row t starts at t * hc * 64 and stream j lies j * 64 further. For hc = 2, t = 1, j = 1,
        // c = 0, element 192 is compared with element 128. With one stream the j loop is empty and
        // only the shape is checked.
        ASSERT_EQ(v[t * hc * kHidden + j * kHidden + c], v[t * hc * kHidden + c]);
      }
    }
  }
}

// Each TEST_P runs for both counts, under names ending in hc2 and hc1.
INSTANTIATE_TEST_SUITE_P(Streams, Qwen4ExpForward, ::testing::Values(2, 1),
                         [](const auto& info) { return "hc" + std::to_string(info.param); });

// Reuses SetUp for TEST_F cases, which choose their own model. They are not instantiated with a
// parameter, so GetParam() must not be called in them.
class Qwen4ExpRules : public Qwen4ExpForward {};

// With one stream the mix-down is the normed stream times its sigmoid weight and the inject adds
// the block output times a gate in (0, 2).
TEST_F(Qwen4ExpRules, OneStreamMixesDownToTheWeightedNormAndInjectsOneGate) {
  const Model& m = model(1);
  const std::string P = "language_model.model.layers.0.attn_hyper_connection";
  const mx::array x = embed_tokens(tokens({3, 9, 27, 81}), m.weights, m.config);
  const HcMixResult r = hc_mix(x, m.weights, P, m.config, true);
  ASSERT_TRUE(r.inject.has_value());
  const mx::array xn = norm1p(x, weight(m.weights, P + ".hc_norm.weight"), 1e-6f, kHidden);
  // The 1 / hc factor of hc_mix() is left out because it equals 1 for one stream; the mean over
  // streams drops out for the same reason.
  const mx::array d = qlin(xn, m.weights, P + ".input_mix_weight_down", m.config);
  const mx::array w = mx::sigmoid(
      qlin(mx::multiply(d, mx::sigmoid(d)), m.weights, P + ".input_mix_weight_up", m.config));
  EXPECT_LT(max_diff(values(r.mixed), values(mx::multiply(w, xn))), 1e-6);
  const std::vector<double> gates = values(*r.inject);
  ASSERT_EQ(r.inject->shape(), (mx::Shape{4, 1}));
  for (double g : gates) {
    EXPECT_GT(g, 0.0);
    EXPECT_LT(g, 2.0);
  }
  // A block output of ones makes the difference between the injected and the original stream equal
  // the gate itself.
  const mx::array y = mx::ones({4, kHidden});
  const std::vector<double> out = values(hc_inject(x, y, *r.inject, 1));
  const std::vector<double> base = values(x);
  for (int t = 0; t < 4; ++t) {
    for (int c = 0; c < kHidden; ++c) {
      ASSERT_NEAR(out[t * kHidden + c] - base[t * kHidden + c], gates[t], 1e-6);
    }
  }
  // Without the request no gates are computed, which is how the final mix-down calls it.
  EXPECT_FALSE(hc_mix(x, m.weights, P, m.config, false).inject.has_value());
}

// Two streams: stream j of the inject gets gate j times the block output, nothing else.
TEST_F(Qwen4ExpRules, TheInjectGivesEachStreamItsOwnGate) {
  // Two tokens, two streams, width 3: all streams start at 1, y holds one row per token, and g
  // holds a pair of gates per token.
  const std::vector<float> s(2 * 2 * 3, 1.0f), y{1, 2, 3, 4, 5, 6}, g{0.5f, 1.5f, 2.0f, 0.0f};
  const std::vector<double> out = values(hc_inject(
      mx::array(s.data(), {2, 6}), mx::array(y.data(), {2, 3}), mx::array(g.data(), {2, 2}), 2));
  // Token 0 has y = 1, 2, 3: gate 0.5 gives 1.5, 2, 2.5 and gate 1.5 gives 2.5, 4, 5.5. Token 1
  // has y = 4, 5, 6: gate 2 gives 9, 11, 13 and gate 0 leaves the ones. All of these are exact in
  // binary, so equality is fair.
  const std::vector<double> want{1.5, 2.0, 2.5, 2.5, 4.0, 5.5, 9.0, 11.0, 13.0, 1.0, 1.0, 1.0};
  EXPECT_EQ(out, want);
}

// A configuration without the block fails first and changes no state; a pending early exit is
// dropped and every layer runs.
TEST_F(Qwen4ExpRules, TheForwardsFlagsAndMissingBlock) {
  const Model& m = model(2);
  // Leaves the sequence at position 3, the value that must survive the failing call below.
  run(m, {1, 2, 3}, true);
  ModelConfig plain = m.config;
  plain.qwen4_exp.reset();
  arch_reset_flag() = true;
  EXPECT_EQ(error_of([&] { forward(tokens({4}), m.weights, plain); }),
            "qwen4_exp: config has no qwen4 block (hc_count missing?)");
  // A flag still raised and a position still at 3 show that the error came before the sequence was
  // fetched.
  EXPECT_TRUE(arch_reset_flag());
  EXPECT_EQ(seqs()[0].pos, 3);

  const mx::array once = run(m, {1, 2, 3}, true);
  // Ids given as a strided view are read in element order.
  const mx::array view = mx::slice(tokens({1, 9, 2, 9, 3, 9}), {0}, {6}, {2});
  arch_reset_flag() = true;
  EXPECT_EQ(values(forward(view, m.weights, m.config)), values(once));
  // Asks for an exit at layer 1 of the 3; the equal logits below show that it had no effect.
  arch_draft_exit_layer() = 1;
  const mx::array exited = run(m, {1, 2, 3}, true);
  EXPECT_EQ(arch_draft_exit_layer(), -1);
  EXPECT_EQ(values(once), values(exited));
  // Every layer ran; only the listed layer (1-based 2) holds n-gram state.
  const std::vector<LayerCache>& layers = seqs()[0].layers;
  ASSERT_EQ(layers.size(), 3u);
  for (size_t i = 0; i < layers.size(); ++i) {
    // Either kind of attention leaves one of these two behind, so a layer that was skipped would
    // have neither.
    EXPECT_TRUE(layers[i].keys.has_value() || layers[i].recurrent_state.has_value()) << i;
    EXPECT_EQ(layers[i].ple_conv_state.has_value(), i == 1) << i;
    EXPECT_EQ(layers[i].ngram_history.empty(), i != 1) << i;
  }
}

// The embedding reads its width off the stored shapes; biases are optional, scales are not.
TEST_F(Qwen4ExpRules, TheEmbeddingsBiasesAreOptionalItsScalesAreNot) {
  const Model& m = model(2);
  const std::string E = "language_model.model.embed_tokens";
  // Erasing works on a copy, because the model is shared with the other tests of the process.
  WeightMap w = m.weights;
  w.erase(E + ".biases");
  const mx::array with = embed_tokens(tokens({7, 8}), m.weights, m.config);
  const mx::array without = embed_tokens(tokens({7, 8}), w, m.config);
  ASSERT_EQ(without.shape(), with.shape());
  // A difference above zero shows that the stored biases really take part and are not silently
  // ignored.
  EXPECT_GT(max_diff(values(with), values(without)), 0.0);
  w.erase(E + ".scales");
  EXPECT_EQ(error_of([&] { embed_tokens(tokens({7}), w, m.config); }),
            "weight missing: " + E + ".scales");
}

// The architecture is registered by name with its load-time check.
TEST_F(Qwen4ExpRules, RegisteredWithItsLoadCheck) {
  const Model& m = model(2);
  ASSERT_TRUE(ArchRegistry::instance().has("Qwen4ExpForConditionalGeneration"));
  EXPECT_NO_THROW(arch_check_weights("Qwen4ExpForConditionalGeneration", m.weights, m.config));
  ModelConfig no_budget = m.config;
  no_budget.qwen4_exp->indexer_budget = 0;
  const std::string e = error_of(
      [&] { arch_check_weights("Qwen4ExpForConditionalGeneration", m.weights, no_budget); });
  // Only the parts a reader needs are matched: the setting's name and the layer that requires it.
  EXPECT_NE(e.find("indexer_budget"), std::string::npos) << e;
  EXPECT_NE(e.find("layer 2"), std::string::npos) << e;
  ModelConfig plain = m.config;
  plain.qwen4_exp.reset();
  EXPECT_EQ(error_of([&] { check_weights(m.weights, plain); }),
            "qwen4_exp: config has no qwen4 block (hc_count missing?)");
  // Each case names one tensor to remove and the exact message expected. They cover the final
  // mixer, an n-gram shard, the experts and an inject projection, so a check that skips one of
  // these groups fails here.
  struct Case {
    const char* name;
    const char* error;
  } cases[] = {
      {"language_model.model.hyper_connection_mixer.input_mix_weight_up.scales",
       "checkpoint lacks tensor language_model.model.hyper_connection_mixer.input_mix_weight_up"
       ".scales"},
      {"language_model.model.layers.1.ple.ple_embedding.ngram_embedding.shards.0.biases",
       "checkpoint lacks tensor "
       "language_model.model.layers.1.ple.ple_embedding.ngram_embedding.shards.0.biases"},
      {"language_model.model.layers.2.mlp.switch_mlp.down_proj.weight",
       "checkpoint lacks tensor language_model.model.layers.2.mlp.switch_mlp.down_proj.weight"},
      {"language_model.model.layers.0.mlp_hyper_connection.block_inject_weight.weight",
       "checkpoint lacks tensor "
       "language_model.model.layers.0.mlp_hyper_connection.block_inject_weight.weight"},
  };
  for (const Case& c : cases) {
    // A new copy for each case, so that exactly one tensor is absent at a time.
    WeightMap w = m.weights;
    w.erase(c.name);
    EXPECT_EQ(error_of([&] { check_weights(w, m.config); }), c.error);
  }
  ModelConfig wider = m.config;
  // The stored table keeps its 384 rows, so asking for one more must be reported with both
  // numbers.
  wider.vocab_size += 1;
  EXPECT_EQ(error_of([&] { check_weights(m.weights, wider); }),
            "tensor language_model.model.embed_tokens.weight has 384 rows where the "
            "configuration gives 385 (vocab_size)");
  ModelConfig more = m.config;
  // The expert count is checked against the first dimension of the stacked expert weights: 8
  // stored, 16 configured.
  more.num_experts = 16;
  EXPECT_EQ(error_of([&] { check_weights(m.weights, more); }),
            "tensor language_model.model.layers.0.mlp.switch_mlp.gate_proj.weight has 8 rows "
            "where the configuration gives 16 (num_experts)");
  WeightMap dense = m.weights;
  // Replaces the packed head with a plain float matrix. Its 4 by 4 shape does not fit the
  // vocabulary either, yet the message must be about the missing quantisation.
  dense.insert_or_assign("language_model.lm_head.weight", mx::zeros({4, 4}));
  EXPECT_NE(error_of([&] { check_weights(dense, m.config); }).find("is not quantised"),
            std::string::npos);
}

}  // namespace
}  // namespace quon::qwen4exp
