// The Qwen 3.8 forward over the tiny checkpoints of testdata/make_qwen38_checkpoint.py: against
// the float64 transcription's logits and greedy ids in each variant's expected.json, bit for bit
// against itself across prompt splits and snapshot restores, and the stack's rules (early exit,
// every-position logits, the image rows, the mixture-of-experts name, the snapshot pair across
// loads, the load-time check).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "testkit/shell.h"
#include "testkit/temp_home.h"
#include "win-tarvo-server/arch/qwen35/seq_state.h"
#include "win-tarvo-server/arch/qwen38/forward.h"
#include "win-tarvo-server/arch/qwen38/qlinear.h"
#include "win-tarvo-server/arch/qwen38/seq_state.h"
#include "win-tarvo-server/arch/qwen38/testdata/fixture_cache.h"
#include "win-tarvo-server/arch/qwen38/testdata/test_arrays.h"
#include "win-tarvo-server/arch/qwen38/weight_check.h"
#include "win-tarvo-server/foundation/json.h"
#include "win-tarvo-server/generate/arch_registry.h"
#include "win-tarvo-server/generate/engine/vision_splice.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/model/weight_loading.h"

namespace quon::qwen38 {
namespace {

namespace fs = std::filesystem;
using test_arrays::error_of;
using test_arrays::max_diff;
using test_arrays::values;

constexpr int kVocab = 384, kHidden = 64, kLayers = 4;

// Debian's numpy and torch for /usr/bin/python3, looked for where the packages put them (asking
// the interpreter would cost every test process a second or two).
bool have_torch() {
  const fs::path dist = "/usr/lib/python3/dist-packages";
  return fs::exists(dist / "torch/__init__.py") && fs::exists(dist / "numpy/__init__.py");
}

struct Model {
  ModelConfig config;
  WeightMap weights;
  json::Value expected;
};

// One generated checkpoint per variant, made once for all the binary's processes and loaded as
// the server loads it.
const Model& model(const std::string& variant) {
  static std::map<std::string, std::unique_ptr<Model>> models;
  auto& slot = models[variant];
  if (!slot) {
    const std::string key = fixture_cache::sources_key(
        {"make_qwen38_checkpoint.py", "make_qwen35_checkpoint.py", "make_dense_checkpoint.py",
         "qwen38_reference.py", "qwen35_reference.py"});
    const fs::path dir = fixture_cache::cached(
        "qwen38-" + variant, key, [&](const fs::path& scratch, const fs::path&) {
          const fs::path gen =
              testkit::source_dir() / "win-tarvo-server/arch/testdata/make_qwen38_checkpoint.py";
          const std::string cmd = "/usr/bin/python3 " + testkit::shell_quote(gen.string()) + " " +
                                  variant + " " + testkit::shell_quote(scratch.string());
          if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
        });
    auto m = std::make_unique<Model>();
    m->config = load_config(dir.string());
    m->weights = load_weights(dir.string());
    m->expected = json::parse_file((dir / "expected.json").string());
    slot = std::move(m);
  }
  return *slot;
}

std::vector<int> ints(const json::Value& a) {
  std::vector<int> v;
  for (const json::Value& x : a.arr) v.push_back(static_cast<int>(x.num));
  return v;
}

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

std::string bits(const mx::array& a) {
  mx::array c = mx::contiguous(a);
  c.eval();
  std::string s = std::string(mx::dtype_name(c.dtype())) + "[";
  for (int d : c.shape()) s += std::to_string(d) + ",";
  return s + "]" + std::string(c.data<char>(), c.nbytes());
}

mx::array tokens(const std::vector<int>& ids) {
  return mx::array(ids, {static_cast<int>(ids.size())}, mx::int32);
}

int top_id(const mx::array& logits) {
  const std::vector<double> v = values(logits);
  return static_cast<int>(std::max_element(v.begin(), v.end()) - v.begin());
}

// The position and every field of every layer, as bytes ("-" for an absent one).
std::vector<std::string> state_bits(const SeqState& s) {
  std::vector<std::string> out{std::to_string(s.pos)};
  for (const LayerCache& c : s.layers) {
    for (const auto* f : {&c.conv_state, &c.recurrent_state, &c.keys, &c.values}) {
      out.push_back(f->has_value() ? bits(**f) : "-");
    }
  }
  return out;
}

mx::array run_cold(const Model& m, const std::vector<int>& ids) {
  arch_reset_flag() = true;
  return forward(tokens(ids), m.weights, m.config);
}

class Qwen38Forward : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_torch()) GTEST_SKIP() << "/usr/bin/python3 with numpy and torch not found";
    arch_active_seq() = 0;
    arch_reset_flag() = true;
    arch_all_logits_flag() = false;
    arch_draft_exit_layer() = -1;
  }
  void TearDown() override {
    arch_active_seq() = 0;
    g_vision_fwd = nullptr;
  }
};

class Qwen38Variant : public Qwen38Forward, public ::testing::WithParamInterface<const char*> {};

// The 9-token prefill and 4 decode steps within 1e-4 of the float64 transcription, every
// position of the prompt likewise, and its 16 greedy ids exactly.
TEST_P(Qwen38Variant, MatchesTheTranscription) {
  const Model& m = model(GetParam());
  EXPECT_NO_THROW(check_weights(m.weights, m.config));
  const std::vector<int> prompt = ints(m.expected["prompt"]);
  const std::vector<int> decode = ints(m.expected["decode"]);
  const json::Value& want = m.expected["logits"];
  ASSERT_EQ(want.arr.size(), decode.size() + 1);
  mx::array logits = run_cold(m, prompt);
  ASSERT_EQ(logits.shape(), (mx::Shape{kVocab}));
  EXPECT_LE(max_diff(values(logits), numbers(want[0])), 1e-4) << "prefill";
  for (size_t s = 0; s < decode.size(); ++s) {
    logits = forward(tokens({decode[s]}), m.weights, m.config);
    EXPECT_LE(max_diff(values(logits), numbers(want[s + 1])), 1e-4) << "decode step " << s;
  }
  EXPECT_EQ(active_seq_state().pos, 9 + static_cast<int>(decode.size()));

  arch_reset_flag() = true;
  arch_all_logits_flag() = true;
  const mx::array every = forward(tokens(prompt), m.weights, m.config);
  EXPECT_FALSE(arch_all_logits_flag());
  ASSERT_EQ(every.shape(), (mx::Shape{9, kVocab}));
  EXPECT_LE(max_diff(values(every), numbers(m.expected["all_logits"])), 1e-4);

  std::vector<int> got;
  logits = run_cold(m, ints(m.expected["greedy_prompt"]));
  for (int n = 0; n < 16; ++n) {
    got.push_back(top_id(logits));
    if (n < 15) logits = forward(tokens({got.back()}), m.weights, m.config);
  }
  EXPECT_EQ(got, ints(m.expected["greedy"])) << "margin " << m.expected["greedy_margin"].num;
}

// A prompt in one call equals the same prompt in three calls, bit for bit: the last logits and
// every window, state, key and value. Saved at position 10, run 5 further and restored, the
// state is the saved one and runs on to the same bits.
TEST_P(Qwen38Variant, SplitsAndRestoresAreBitwise) {
  const Model& m = model(GetParam());
  const std::vector<int> prompt = {11, 200, 37, 383, 0, 142, 77, 301, 5, 64};
  const std::string whole = bits(run_cold(m, prompt));
  const std::vector<std::string> whole_state = state_bits(active_seq_state());
  run_cold(m, {11, 200, 37});
  forward(tokens({383, 0, 142, 77}), m.weights, m.config);
  EXPECT_EQ(bits(forward(tokens({301, 5, 64}), m.weights, m.config)), whole);
  EXPECT_TRUE(state_bits(active_seq_state()) == whole_state);

  const std::shared_ptr<ArchCacheSnapshot> snap = arch_snapshot();
  ASSERT_TRUE(snap);
  std::vector<std::string> first;
  for (int id : {96, 250, 3, 180, 7}) {
    first.push_back(bits(forward(tokens({id}), m.weights, m.config)));
  }
  EXPECT_EQ(active_seq_state().pos, 15);
  arch_restore(snap);
  EXPECT_EQ(active_seq_state().pos, 10);
  EXPECT_EQ(active_seq_state().layers[2].keys->shape(2), 10);
  EXPECT_TRUE(state_bits(active_seq_state()) == whole_state);
  EXPECT_EQ(bits(forward(tokens({96}), m.weights, m.config)), first[0]);
}

INSTANTIATE_TEST_SUITE_P(Variants, Qwen38Variant, ::testing::Values("q4", "tied_q4", "ternary"),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                           return std::string(p.param);
                         });

// Exit layer 0 runs no layer: the logits are the head over the normed embeddings, pos still
// grows, and the exit is for one call only.
TEST_F(Qwen38Forward, ExitLayerZeroSkipsEveryLayerForOneCall) {
  const Model& m = model("q4");
  const std::vector<int> ids = {5, 9, 300};
  arch_reset_flag() = true;
  arch_draft_exit_layer() = 0;
  const mx::array early = forward(tokens(ids), m.weights, m.config);
  EXPECT_EQ(arch_draft_exit_layer(), -1);
  EXPECT_EQ(active_seq_state().pos, 3);
  for (const LayerCache& c : active_seq_state().layers) {
    EXPECT_FALSE(c.keys || c.conv_state || c.recurrent_state);
  }
  const mx::array direct =
      forward_logits(embed_lookup(tokens(ids), m.weights, m.config), m.weights, m.config, 3);
  EXPECT_EQ(bits(early), bits(direct));
  EXPECT_EQ(bits(*arch_last_hidden()),
            bits(mx::slice(mx::fast::rms_norm(embed_lookup(tokens(ids), m.weights, m.config),
                                              m.weights.at("language_model.model.norm.weight"),
                                              m.config.rms_norm_eps),
                           {2, 0}, {3, kHidden})));
  forward(tokens({1}), m.weights, m.config);
  EXPECT_TRUE(active_seq_state().layers[3].keys.has_value());
  EXPECT_EQ(active_seq_state().layers[3].keys->shape(2), 1);
}

// All logits at 5 tokens are [5, V], the next call [V] again; int64 ids equal int32 ids.
TEST_F(Qwen38Forward, EveryPositionOnRequestAndAnyIdType) {
  const Model& m = model("q4");
  arch_reset_flag() = true;
  arch_all_logits_flag() = true;
  EXPECT_EQ(forward(tokens({1, 2, 3, 4, 5}), m.weights, m.config).shape(),
            (mx::Shape{5, kVocab}));
  const mx::array next = forward(tokens({6}), m.weights, m.config);
  EXPECT_EQ(next.shape(), (mx::Shape{kVocab}));
  const std::string as32 = bits(run_cold(m, {7, 8, 9}));
  arch_reset_flag() = true;
  const mx::array wide(std::vector<int64_t>{7, 8, 9}, {3}, mx::int64);
  EXPECT_EQ(bits(forward(wide, m.weights, m.config)), as32);
}

// The image rows replace exactly the embedding rows at their positions.
TEST_F(Qwen38Forward, ImageRowsReplaceExactlyTheirPositions) {
  const Model& m = model("q4");
  const mx::array ids = tokens({4, 40, 140, 240, 340});
  const std::vector<double> plain = values(embed_lookup(ids, m.weights, m.config));
  VisionSplice splice;
  std::vector<float> rows(2 * kHidden);
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = 0.25f + 0.001f * static_cast<float>(i);
  splice.rows = mx::array(rows, {2, kHidden}, mx::float32);
  splice.positions = {1, 3};
  g_vision_fwd = &splice;
  const std::vector<double> got = values(embed_lookup(ids, m.weights, m.config));
  g_vision_fwd = nullptr;
  ASSERT_EQ(got.size(), plain.size());
  for (int r = 0; r < 5; ++r) {
    for (int c = 0; c < kHidden; ++c) {
      const size_t at = static_cast<size_t>(r * kHidden + c);
      const double want = r == 1   ? rows[static_cast<size_t>(c)]
                          : r == 3 ? rows[static_cast<size_t>(kHidden + c)]
                                   : plain[at];
      ASSERT_EQ(got[at], want) << "row " << r << " column " << c;
    }
  }
}

// The mixture-of-experts name fails with its text before any state is touched.
TEST_F(Qwen38Forward, MoeNameFailsWithStateUntouched) {
  const Model& m = model("q4");
  run_cold(m, {1, 2, 3});
  const std::vector<std::string> before = state_bits(active_seq_state());
  arch_reset_flag() = true;
  EXPECT_EQ(error_of([&] {
              ArchRegistry::instance().get("Qwen3_8MoeForConditionalGeneration")(
                  tokens({4}), m.weights, m.config);
            }),
            "Qwen 3.8 MoE pack is registered but no 3.8 MoE checkpoint is wired yet");
  EXPECT_TRUE(arch_reset_flag());
  EXPECT_TRUE(state_bits(active_seq_state()) == before);
  EXPECT_TRUE(ArchRegistry::instance().has("Qwen3_8ForConditionalGeneration"));
}

// A load clears the engine's pair; the first forward after it installs this model's pair
// again, and restore refuses a snapshot another family saved.
TEST_F(Qwen38Forward, SnapshotPairIsInstalledAgainAfterEveryLoad) {
  const Model& m = model("q4");
  for (int load = 0; load < 2; ++load) {
    arch_register_snapshot_fns(nullptr, nullptr);
    on_model_load();
    EXPECT_FALSE(arch_has_snapshot_fns());
    run_cold(m, {1, 2});
    ASSERT_TRUE(arch_has_snapshot_fns()) << "load " << load;
    const std::shared_ptr<ArchCacheSnapshot> snap = arch_snapshot();
    EXPECT_NE(dynamic_cast<LayerCacheSnap*>(snap.get()), nullptr);
  }
  const std::vector<std::string> before = state_bits(active_seq_state());
  const auto foreign = std::make_shared<qwen35::LayerCacheSnap>();
  EXPECT_EQ(error_of([&] { arch_restore(foreign); }),
            "Qwen 3.8: cannot restore a snapshot of another model");
  EXPECT_TRUE(state_bits(active_seq_state()) == before);
}

// A missing weight fails with its name; what the linear-attention layer stored before the
// lookup stays: the window before the convolution kernel, the state before the gated norm.
TEST_F(Qwen38Forward, MissingWeightsAreNamedAndEarlierStatesStay) {
  const Model& m = model("q4");
  const std::string P = "language_model.model.layers.1.linear_attn";
  for (const char* suffix : {".norm.weight", ".conv1d.weight"}) {
    WeightMap w = m.weights;
    w.erase(P + suffix);
    arch_reset_flag() = true;
    EXPECT_EQ(error_of([&] { forward(tokens({1, 2, 3}), w, m.config); }),
              "weight missing: " + P + suffix);
    const LayerCache& c = active_seq_state().layers[1];
    ASSERT_TRUE(c.conv_state.has_value()) << suffix;
    EXPECT_EQ(c.conv_state->shape(), (mx::Shape{1, 3, 128}));
    EXPECT_EQ(c.recurrent_state.has_value(), std::string(suffix) == ".norm.weight");
    EXPECT_EQ(active_seq_state().pos, 0);
  }
  // Without layer kinds, or with a kind other than "linear_attention", a layer is full
  // attention: this checkpoint has no attention projections there.
  for (const std::vector<std::string>& kinds :
       {std::vector<std::string>{}, std::vector<std::string>{""}}) {
    ModelConfig c = m.config;
    c.layer_types = kinds;
    arch_reset_flag() = true;
    EXPECT_EQ(error_of([&] { forward(tokens({1}), m.weights, c); }),
              "weight missing: language_model.model.layers.0.self_attn.q_proj.weight");
  }
  WeightMap w = m.weights;
  w.erase("language_model.model.layers.0.mlp.up_proj.weight");
  w.erase("language_model.model.layers.0.mlp.gate_proj.weight");
  arch_reset_flag() = true;
  EXPECT_EQ(error_of([&] { forward(tokens({1}), w, m.config); }),
            "weight missing: language_model.model.layers.0.mlp.up_proj.weight");
}

// The load-time check refuses a plain matrix, words without scales and an untied model
// without its head, naming each.
TEST_F(Qwen38Forward, LoadCheckNamesWhatIsBroken) {
  const Model& m = model("q4");
  const std::string L = "language_model.model.layers.";
  struct Case {
    std::function<void(WeightMap&, ModelConfig&)> change;
    std::string error;
  };
  const Case cases[] = {
      {[&](WeightMap& w, ModelConfig&) {
         w.insert_or_assign(L + "0.mlp.up_proj.weight", mx::zeros({128, kHidden}, mx::float32));
       },
       "tensor " + L + "0.mlp.up_proj.weight is not quantised: Qwen 3.8 reads packed weights "
                       "with scales"},
      {[&](WeightMap& w, ModelConfig&) { w.erase(L + "3.self_attn.k_proj.scales"); },
       "checkpoint lacks tensor " + L + "3.self_attn.k_proj.scales"},
      {[&](WeightMap& w, ModelConfig&) { w.erase("language_model.lm_head.weight"); },
       "untied Qwen 3.8 checkpoint is missing language_model.lm_head.weight"},
      {[&](WeightMap& w, ModelConfig&) { w.erase(L + "1.linear_attn.A_log"); },
       "checkpoint lacks tensor " + L + "1.linear_attn.A_log"},
  };
  for (const Case& c : cases) {
    WeightMap w = m.weights;
    ModelConfig config = m.config;
    c.change(w, config);
    EXPECT_EQ(error_of([&] { check_weights(w, config); }), c.error);
  }
}

}  // namespace
}  // namespace quon::qwen38
