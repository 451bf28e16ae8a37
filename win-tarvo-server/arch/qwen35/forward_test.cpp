// The dense hybrid forward over the tiny checkpoints of testdata/make_qwen35_checkpoint.py:
// against the float64 transcription's logits and greedy ids in each variant's expected.json,
// bit for bit against itself across prompt splits and snapshot restores, and the stack's rules
// (early exit, probes, layer kinds, the output modes, the missing-weight texts, the checkpoint
// path) on the f32 variant.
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
#include "win-tarvo-server/arch/qwen35/forward.h"
#include "win-tarvo-server/arch/qwen35/seq_state.h"
#include "win-tarvo-server/arch/qwen35/weight_check.h"
#include "win-tarvo-server/foundation/json.h"
#include "win-tarvo-server/generate/arch_registry.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/model/weight_loading.h"
#include "win-tarvo-server/train/lora.h"

namespace quon::qwen35 {
namespace {

namespace fs = std::filesystem;

// Generates tiny checkpoints with a Python script, loads them, runs the forward over them and
// compares logits, greedy ids, cache bytes and error texts. The sequence state and the hooks live
// outside the forward's arguments, so a test first sets them through the arch_ accessors, then
// calls forward and reads active_seq_state() afterwards. The fixture puts these globals back
// before each test. Exact comparisons go through byte strings from bits and state_bits, tolerant
// ones through doubles from values and max_diff. The rule rows are functions in a table, and each
// runs as a test of its own.
constexpr int kVocab = 384, kHidden = 64, kLayers = 4;

// The probe starts a Python process, so its result is kept in a static and the shell runs once per
// program. An exit status of 0 means both imports worked.
bool have_torch() {
  static const bool have =
      std::system("/usr/bin/python3 -c 'import numpy, torch' >/dev/null 2>&1") == 0;
  return have;
}

// One generated checkpoint per variant for the whole program, loaded as the server loads it;
// only the comparison with the transcription needs its expected.json, which takes torch.
struct Model {
  fs::path dir;
  ModelConfig config;
  WeightMap weights;
  // Stays default-constructed unless model() was asked for it, so only a test that passes expected
  // = true may read it.
  json::Value expected;
};

// A variant with and without its expected.json has two slots and two directories, so "f32" and
// "f32+expected" are generated separately. The returned reference stays valid for the whole
// program because each Model sits behind a unique_ptr in a static map.
const Model& model(const std::string& variant, bool expected = false) {
  // Constructed before the map and so destroyed after it: the directory object outlives the
  // weights that were loaded from it.
  static testkit::TempDir tmp("qwen35-forward");
  static std::map<std::string, std::unique_ptr<Model>> models;
  auto& slot = models[variant + (expected ? "+expected" : "")];
  // The slot is filled only after generating, loading and parsing have all succeeded. If one of
  // them throws, it stays null and the next call tries again.
  if (!slot) {
    auto m = std::make_unique<Model>();
    m->dir = tmp.path() / (variant + (expected ? "+expected" : ""));
    const fs::path gen =
        testkit::source_dir() / "win-tarvo-server/arch/testdata/make_qwen35_checkpoint.py";
    const std::string cmd = "/usr/bin/python3 " + testkit::shell_quote(gen.string()) + " " +
                            variant + " " + testkit::shell_quote(m->dir.string()) +
                            (expected ? "" : " --no-expected");
    // A non-zero status becomes an exception carrying the command, so the failing test shows what
    // to run by hand.
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
    m->config = load_config(m->dir.string());
    m->weights = load_weights(m->dir.string());
    if (expected) m->expected = json::parse_file((m->dir / "expected.json").string());
    slot = std::move(m);
  }
  return *slot;
}

// Reads the array elements only; a value without any gives an empty vector. The cast is exact for
// token ids, which are small whole numbers.
std::vector<int> ints(const json::Value& a) {
  std::vector<int> v;
  for (const json::Value& x : a.arr) v.push_back(static_cast<int>(x.num));
  return v;
}

std::vector<double> numbers(const json::Value& a) {
  std::vector<double> v;
  for (const json::Value& x : a.arr) v.push_back(x.num);
  return v;
}

std::vector<double> values(const mx::array& a) {
  // A transposed or sliced array can have strides that a plain pointer walk would read in the
  // wrong order, so it is made contiguous first. Widening f32 or bf16 to float64 loses nothing.
  mx::array c = mx::astype(mx::contiguous(a), mx::float64);
  c.eval();
  return {c.data<double>(), c.data<double>() + c.size()};
}

// The type name and shape go in front of the raw bytes, so equal bytes under another shape or type
// do not match. A float32 array of shape [384] gives its type name, "[384,]" and 1536 bytes. As
// bytes are compared, 0.0 and -0.0 count as different.
std::string bits(const mx::array& a) {
  mx::array c = mx::contiguous(a);
  c.eval();
  std::string s = std::string(mx::dtype_name(c.dtype())) + "[";
  for (int d : c.shape()) s += std::to_string(d) + ",";
  return s + "]" + std::string(c.data<char>(), c.nbytes());
}

mx::array tokens(const std::vector<int>& ids) {
  // The shape is given explicitly, so an empty list becomes an array of shape [0], which the row
  // on empty input needs.
  return mx::array(ids, {static_cast<int>(ids.size())}, mx::int32);
}

// Of several equal maxima the first wins, so a tie goes to the lowest token id.
int argmax(const std::vector<double>& v) {
  return static_cast<int>(std::max_element(v.begin(), v.end()) - v.begin());
}

double max_diff(const std::vector<double>& a, const std::vector<double>& b) {
  // An infinite difference fails whichever tolerance the caller uses, so a wrong length cannot
  // pass as a short comparison.
  if (a.size() != b.size()) return INFINITY;
  double worst = 0;
  for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
  return worst;
}

// Every field of every layer of a state, and its offset, as bytes (absent fields as "-").
std::vector<std::string> state_bits(const SeqState& s) {
  std::vector<std::string> out{std::to_string(s.offset)};
  for (const LayerCache& c : s.caches) {
    // The order of the fields is fixed, so two results compare position by position: one offset,
    // then four strings a layer, which makes 17 for four layers.
    for (const auto* f : {&c.conv_state, &c.recurrent_state, &c.keys, &c.values}) {
      out.push_back(f->has_value() ? bits(**f) : "-");
    }
  }
  return out;
}

// Returns the exception's text, or a marker that equals none of the expected texts, so a call that
// wrongly succeeds fails the comparison. Something thrown that is not a std::exception passes
// through.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// A fresh run of `ids` on the active sequence.
mx::array run_cold(const Model& m, const std::vector<int>& ids) {
  // The flag applies to the next forward only. Callers go on with plain forward calls after this
  // one and count on the state being kept.
  arch_reset_flag() = true;
  return forward(tokens(ids), m.weights, m.config);
}

class Qwen35Forward : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp at once and the test body does not run, so a machine without
    // these Python packages reports skips instead of failures.
    if (!have_torch()) GTEST_SKIP() << "/usr/bin/python3 with numpy and torch not found";
    arch_active_seq() = 0;
    arch_reset_flag() = true;
    arch_all_logits_flag() = false;
    // -1 is the idle value, because 0 is a real request: leave before the first layer.
    arch_draft_exit_layer() = -1;
    arch_grad_checkpoint_flag() = false;
    arch_probe() = ArchProbeState{};
  }
  void TearDown() override {
    arch_active_seq() = 0;
    arch_grad_checkpoint_flag() = false;
    arch_probe() = ArchProbeState{};
    // The adapter row activates an object on its own stack, so the pointer must be gone before
    // another test runs a forward, even when that row ended early.
    lora_set_active(nullptr);
  }
};

// Adds only the parameter interface, since the fixture already derives from Test and TestWithParam
// would bring in a second Test base.
class Qwen35Variant : public Qwen35Forward, public ::testing::WithParamInterface<const char*> {};

// The 9-token prefill and 4 decode steps within 1e-4 (f32) or 0.1 (bf16) of the float64
// transcription, and its 16 greedy ids exactly; the load-time check passes every variant.
TEST_P(Qwen35Variant, MatchesTheTranscription) {
  const Model& m = model(GetParam(), true);
  EXPECT_NO_THROW(check_weights(m.weights, m.config));
  const double tol = m.expected["dtype"].str == "bf16" ? 0.1 : 1e-4;
  const std::vector<int> decode = ints(m.expected["decode"]);
  const json::Value& want = m.expected["logits"];
  // One row of logits for the prefill and one for each decode step. This has to stop the test on a
  // mismatch, because the loop below indexes want by step.
  ASSERT_EQ(want.arr.size(), decode.size() + 1);
  mx::array logits = run_cold(m, ints(m.expected["prompt"]));
  ASSERT_EQ(logits.shape(), (mx::Shape{kVocab}));
  EXPECT_LE(max_diff(values(logits), numbers(want[0])), tol) << "prefill";
  for (size_t s = 0; s < decode.size(); ++s) {
    // Step s feeds decode[s] and is held against row s + 1, since row 0 belongs to the prefill.
    // Each call carries a single token and relies on the caches of the calls before it.
    logits = forward(tokens({decode[s]}), m.weights, m.config);
    EXPECT_LE(max_diff(values(logits), numbers(want[s + 1])), tol) << "decode step " << s;
  }
  // The 9 prompt tokens plus one for each decode step, so 13 after 4 steps.
  EXPECT_EQ(active_seq_state().offset, 9 + static_cast<int>(decode.size()));

  std::vector<int> got;
  // The cold run drops the 13 tokens above, so the greedy part starts from an empty state.
  logits = run_cold(m, ints(m.expected["greedy_prompt"]));
  for (int n = 0; n < 16; ++n) {
    got.push_back(argmax(values(logits)));
    // 16 ids need only 15 more calls: the last id is recorded but not fed back.
    if (n < 15) logits = forward(tokens({got.back()}), m.weights, m.config);
  }
  EXPECT_EQ(got, ints(m.expected["greedy"])) << "margin " << m.expected["greedy_margin"].num;
}

// A prompt in one call equals every split into two calls, bit for bit: the last logits and
// every window, state, key and value; and a snapshot restored after running on gives the same
// bits again.
TEST_P(Qwen35Variant, SplitsAndRestoresAreBitwise) {
  const Model& m = model(GetParam());
  // Nine tokens that include both ends of the vocabulary, 0 and 383.
  const std::vector<int> prompt = {11, 200, 37, 383, 0, 142, 77, 301, 5};
  const std::string whole = bits(run_cold(m, prompt));
  const std::vector<std::string> whole_state = state_bits(active_seq_state());
  // Stops short of both ends, since the forward refuses an empty call. At t = 1 the first call
  // holds a single token, at t = 8 the second one does, so the path without an attention mask is
  // covered on both sides.
  for (size_t t = 1; t < prompt.size(); ++t) {
    run_cold(m, {prompt.begin(), prompt.begin() + static_cast<long>(t)});
    const mx::array last = forward(tokens({prompt.begin() + static_cast<long>(t), prompt.end()}),
                                   m.weights, m.config);
    EXPECT_EQ(bits(last), whole) << "split at " << t;
    // Compared inside EXPECT_TRUE, which keeps the raw cache bytes out of a failure message.
    EXPECT_TRUE(state_bits(active_seq_state()) == whole_state) << "state after split at " << t;
  }

  // Taken from the state the last split left behind, which the loop has just compared with
  // whole_state.
  const std::shared_ptr<ArchCacheSnapshot> snap = arch_snapshot();
  ASSERT_TRUE(snap);
  EXPECT_GT(snap->bytes, 0u);
  const std::vector<int> more = {96, 250, 3, 180};
  std::vector<std::string> first;
  for (int id : more) first.push_back(bits(forward(tokens({id}), m.weights, m.config)));
  const std::vector<std::string> after = state_bits(active_seq_state());
  // Four more tokens have been run since the snapshot. The checks below hold only if those steps
  // left the arrays kept in it unchanged.
  arch_restore(snap);
  EXPECT_TRUE(state_bits(active_seq_state()) == whole_state);
  for (size_t s = 0; s < more.size(); ++s) {
    EXPECT_EQ(bits(forward(tokens({more[s]}), m.weights, m.config)), first[s]) << "step " << s;
  }
  // Repeating the same four tokens must also end in the same caches, not just give the same
  // logits.
  EXPECT_TRUE(state_bits(active_seq_state()) == after);
}

INSTANTIATE_TEST_SUITE_P(Variants, Qwen35Variant,
                         ::testing::Values("f32", "bf16_q4", "embed1", "ternary", "lm_head"),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                           // Becomes part of the test's name, so a variant may hold only letters,
                           // digits and underscores and must be unique in the list.
                           return std::string(p.param);
                         });

// The load-time check refuses what the forward would fail on at every request, naming it.
TEST_F(Qwen35Forward, LoadCheckNamesWhatIsBroken) {
  // A quantised variant is needed here, because the query projection case expects the message
  // about rows of packed words.
  const Model& m = model("bf16_q4");
  ASSERT_NO_THROW(check_weights(m.weights, m.config));
  const std::string L = "language_model.model.layers.";
  struct Case {
    const char* why;
    std::function<void(WeightMap&, ModelConfig&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"a missing decay bias",
       [&](WeightMap& w, ModelConfig&) { w.erase(L + "2.linear_attn.dt_bias"); },
       "checkpoint lacks tensor " + L + "2.linear_attn.dt_bias"},
      {"a convolution kernel left in the stored layout",
       [&](WeightMap& w, ModelConfig&) {
         const std::string n = L + "0.linear_attn.conv1d.weight";
         // Swapping the last two axes turns [128, 4, 1] into [128, 1, 4]: the number of elements
         // stays the same and only the shape gives the mistake away.
         w.insert_or_assign(n, mx::transpose(w.at(n), {0, 2, 1}));
       },
       "tensor " + L + "0.linear_attn.conv1d.weight has shape [128, 1, 4] where the configuration "
                       "(channels by linear_conv_kernel_dim by 1) gives [128, 4, 1]"},
      {"a query projection without its gate half",
       [&](WeightMap&, ModelConfig& c) { c.head_dim = 8; },
       "tensor " + L + "3.self_attn.q_proj.weight has shape [128, 8] where the configuration gives "
                       "64 rows of packed words"},
      {"value heads that are not whole runs per key head",
       [&](WeightMap&, ModelConfig& c) { c.linear_num_value_heads = 3; },
       "config.json: linear_num_value_heads (3) is not a multiple of linear_num_key_heads (2)"},
      {"a layer beyond the configured count",
       [&](WeightMap& w, ModelConfig&) {
         // Layers count from 0, so index 4 is the first one past a count of 4. The tensor is a
         // copy of a valid one, which leaves its layer number as the only thing wrong.
         w.emplace(L + "4.input_layernorm.weight", w.at(L + "3.input_layernorm.weight"));
       },
       "checkpoint holds tensor " + L + "4.input_layernorm.weight of layer 4, beyond the "
                                        "num_hidden_layers (4) of config.json"},
      {"an untied model without a head",
       [&](WeightMap&, ModelConfig& c) { c.tie_word_embeddings = false; },
       "untied Qwen3.5 checkpoint is missing language_model.lm_head.weight"},
  };
  for (const Case& k : cases) {
    // The loaded model is shared by the whole program, so each case breaks its own copies and
    // starts from an intact pair.
    WeightMap w = m.weights;
    ModelConfig c = m.config;
    k.change(w, c);
    std::string got = error_of([&] { check_weights(w, c); });
    // The full text is compared, so rewording a message in the check means changing the case here
    // as well.
    EXPECT_EQ(got, k.error) << k.why;
  }
}

// The stack's and the output stage's rules, one row each, on the f32 variant. Each row runs on
// a fresh main sequence and returns what it observed; "" is a pass.
struct Row {
  // Shown by PrintTo when a row is printed; the test's own name comes from the row's index.
  const char* name;
  std::function<std::string(const Model&)> run;
};

// Five tokens, which is why the rows below expect an offset of 5 after one cold run.
const std::vector<int> kIds = {11, 200, 37, 383, 0};

const Row kRows[] = {
    {"exit 0 runs no layer, still advances the offset, and is consumed",
     [](const Model& m) -> std::string {
       arch_reset_flag() = true;
       arch_draft_exit_layer() = 0;
       forward(tokens(kIds), m.weights, m.config);
       // A reference to the live state, not a copy: after the second call below it shows what that
       // call stored.
       const SeqState& s = active_seq_state();
       if (s.offset != 5) return "offset " + std::to_string(s.offset);
       for (const LayerCache& c : s.caches) {
         if (c.conv_state || c.recurrent_state || c.keys) return "a layer ran";
       }
       if (arch_draft_exit_layer() != -1) return "hook not consumed";
       forward(tokens({5}), m.weights, m.config);
       // Layer 3 is the attention layer and the last one, so keys in its record show that the
       // second call went through the whole stack.
       return s.caches[3].keys ? "" : "the next call did not run every layer";
     }},
    {"exit at or past the layer count runs every layer",
     [](const Model& m) -> std::string {
       const std::string full = bits(run_cold(m, kIds));
       arch_reset_flag() = true;
       // Gives 7 for a stack of 4. A limit past the end must behave like no limit, down to the
       // bits of the logits.
       arch_draft_exit_layer() = kLayers + 3;
       return bits(forward(tokens(kIds), m.weights, m.config)) == full ? "" : "logits differ";
     }},
    {"a probe-skipped layer passes its input through and keeps its record",
     [](const Model& m) -> std::string {
       arch_reset_flag() = true;
       arch_probe() = ArchProbeState{};
       arch_probe().armed = true;
       // One entry per layer, where true skips the layer: here only layer 1.
       arch_probe().zero_mask = {false, true, false, false};
       forward(tokens(kIds), m.weights, m.config);
       arch_probe() = ArchProbeState{};
       const SeqState& s = active_seq_state();
       if (s.caches[1].conv_state || s.caches[1].recurrent_state) return "layer 1 ran";
       // Layers 0 and 2 must have filled their windows, so the mask is shown to hit one layer and
       // not those around it.
       if (!s.caches[0].conv_state || !s.caches[2].conv_state) return "a neighbour did not run";
       return s.offset == 5 ? "" : "offset " + std::to_string(s.offset);
     }},
    {"layers past the kinds list and unknown kinds run full attention",
     [](const Model& m) -> std::string {
       const std::string full = bits(run_cold(m, kIds));
       ModelConfig c = m.config;
       // Drops the entry of layer 3, which is a full-attention layer in this checkpoint. Falling
       // back to full attention must therefore reproduce the same bits.
       c.layer_types.resize(3);  // layer 3 now lies past the list
       arch_reset_flag() = true;
       if (bits(forward(tokens(kIds), m.weights, c)) != full) return "past the list";
       // Puts an unknown kind at index 3, so the same layer is now reached through the list
       // instead of past its end.
       c.layer_types.push_back("sliding_attention");
       arch_reset_flag() = true;
       if (bits(forward(tokens(kIds), m.weights, c)) != full) return "other kind";
       return active_seq_state().caches[3].keys ? "" : "no keys cached";
     }},
    {"all logits: [T, vocab], flag cleared, last hidden the normalised last row",
     [](const Model& m) -> std::string {
       const std::string last = bits(run_cold(m, kIds));
       // Kept as bytes because the next forward replaces the stored last hidden.
       const std::string hidden = bits(*arch_last_hidden());
       arch_reset_flag() = true;
       arch_all_logits_flag() = true;
       const mx::array all = forward(tokens(kIds), m.weights, m.config);
       if (arch_all_logits_flag()) return "flag not cleared";
       if (all.shape() != mx::Shape{5, kVocab}) return "shape";
       if (bits(*arch_last_hidden()) != hidden) return "last hidden";
       if (arch_last_hidden()->shape() != mx::Shape{1, kHidden}) return "hidden shape";
       // Cuts row 4 out of [5, 384] and drops its leading axis. The shape is part of bits(), so
       // [1, 384] would not match the default mode's [384].
       return bits(mx::reshape(mx::slice(all, {4, 0}, {5, kVocab}), {kVocab})) == last
                  ? ""
                  : "last row differs from the default mode";
     }},
    {"T = 1 with all logits gives [1, vocab]",
     [](const Model& m) -> std::string {
       arch_reset_flag() = true;
       arch_all_logits_flag() = true;
       const mx::array a = forward(tokens({7}), m.weights, m.config);
       // The token axis stays even for a single token; without the flag the result would be the
       // plain [vocab].
       return a.shape() == mx::Shape{1, kVocab} && !arch_all_logits_flag() ? "" : "shape or flag";
     }},
    {"a reset of one id leaves another id's state",
     [](const Model& m) -> std::string {
       arch_active_seq() = 41;
       run_cold(m, kIds);
       const std::vector<std::string> kept = state_bits(active_seq_state());
       arch_active_seq() = 42;
       // This cold run resets id 42, the active one. Switching back to 41 below sets no reset, so
       // its five tokens must still be there.
       run_cold(m, {1, 2});
       arch_active_seq() = 41;
       const bool same = state_bits(active_seq_state()) == kept;
       arch_active_seq() = 0;
       return same ? "" : "id 41 changed";
     }},
    {"an empty token array is refused before anything changes",
     [](const Model& m) -> std::string {
       run_cold(m, kIds);
       const std::vector<std::string> before = state_bits(active_seq_state());
       // Set to a value that differs from idle, so the check can tell whether the refused call
       // consumed it.
       arch_draft_exit_layer() = 1;
       const std::string e = error_of([&] { forward(tokens({}), m.weights, m.config); });
       const bool kept = state_bits(active_seq_state()) == before && arch_draft_exit_layer() == 1;
       // The refused call leaves the hook armed, so the row has to disarm it itself.
       arch_draft_exit_layer() = -1;
       if (!kept) return "state or hook changed";
       return e == "Qwen3.5 forward needs at least one token" ? "" : e;
     }},
    {"missing final norm: its text, after the stack advanced the offset",
     [](const Model& m) -> std::string {
       WeightMap w = m.weights;
       w.erase("language_model.model.norm.weight");
       arch_reset_flag() = true;
       const std::string e = error_of([&] { forward(tokens(kIds), w, m.config); });
       // The final norm is looked up after the layers have run, so the failed call has already
       // counted its five tokens; nothing rolls them back.
       if (active_seq_state().offset != 5) return "offset not advanced";
       return e == "weight missing: language_model.model.norm.weight" ? "" : e;
     }},
    {"untied checkpoint without a head",
     [](const Model& m) -> std::string {
       WeightMap w = m.weights;
       w.erase("language_model.lm_head.weight");
       arch_reset_flag() = true;
       // Set so that the failing call must clear it too; otherwise the next request would get
       // logits for all its tokens.
       arch_all_logits_flag() = true;
       const std::string e = error_of([&] { forward(tokens(kIds), w, m.config); });
       if (arch_all_logits_flag()) return "flag not cleared";
       return e == "untied Qwen3.5 checkpoint is missing language_model.lm_head.weight" ? "" : e;
     }},
    {"a bare lm_head.weight serves an untied model; tied ignores it",
     [](const Model& m) -> std::string {
       WeightMap w = m.weights;
       // The f32 variant is untied and stores its head under the long name, which must be found
       // first.
       if (lm_head_base(w, m.config) != "language_model.lm_head") return "base";
       // Copied to the bare name before the long one is erased, because the copy reads from that
       // entry.
       w.emplace("lm_head.weight", w.at("language_model.lm_head.weight"));
       w.erase("language_model.lm_head.weight");
       if (lm_head_base(w, m.config) != "lm_head") return "bare";
       ModelConfig tied = m.config;
       // With tying on, the embedding table serves as the head although a bare lm_head.weight is
       // present.
       tied.tie_word_embeddings = true;
       return lm_head_base(w, tied) == "language_model.model.embed_tokens" ? "" : "tied";
     }},
    {"a missing .dt_bias fails after the layer's window moved",
     [](const Model& m) -> std::string {
       WeightMap w = m.weights;
       w.erase("language_model.model.layers.2.linear_attn.dt_bias");
       arch_reset_flag() = true;
       const std::string e = error_of([&] { forward(tokens(kIds), w, m.config); });
       const LayerCache& c = active_seq_state().caches[2];
       // The convolution window is stored before the decay bias is looked up and the recurrent
       // state after it. The failure therefore leaves layer 2 with a new window and no recurrent
       // state.
       if (!c.conv_state || c.recurrent_state) return "window not advanced, or state written";
       return e == "weight missing: language_model.model.layers.2.linear_attn.dt_bias" ? "" : e;
     }},
    {"missing norm and mixer weights name the full weight",
     [](const Model& m) -> std::string {
       for (const char* name : {"language_model.model.layers.2.input_layernorm.weight",
                                "language_model.model.layers.1.post_attention_layernorm.weight",
                                "language_model.model.layers.2.linear_attn.dt_bias",
                                "language_model.model.layers.3.self_attn.k_norm.weight",
                                "language_model.model.layers.0.mlp.up_proj.weight"}) {
         // A fresh copy for each name, so exactly one weight is missing at a time and the message
         // can only be about that one.
         WeightMap w = m.weights;
         w.erase(name);
         arch_reset_flag() = true;
         const std::string e = error_of([&] { forward(tokens(kIds), w, m.config); });
         if (e != std::string("weight missing: ") + name) return e;
       }
       return "";
     }},
    {"MLP weights only under .shared_expert. are used; the plain form wins over both",
     [](const Model& m) -> std::string {
       const std::string full = bits(run_cold(m, kIds));
       const std::string p = "language_model.model.layers.1.mlp.";
       // In moved the weights exist only under the shared name. In both the plain ones stay and
       // the shared ones are zeros, so picking the wrong form would wipe out the layer's MLP
       // output and change the logits.
       WeightMap moved = m.weights, both = m.weights;
       for (const char* proj : {"gate_proj", "up_proj", "down_proj"}) {
         const std::string plain = p + proj + ".weight", shared = p + "shared_expert." + proj + ".weight";
         moved.emplace(shared, moved.at(plain));
         moved.erase(plain);
         both.emplace(shared, mx::zeros_like(both.at(plain)));
       }
       arch_reset_flag() = true;
       if (bits(forward(tokens(kIds), moved, m.config)) != full) return "shared form";
       arch_reset_flag() = true;
       return bits(forward(tokens(kIds), both, m.config)) == full ? "" : "plain form lost";
     }},
    {"under the checkpoint flag a layer repeats and its stored record stays",
     [](const Model& m) -> std::string {
       run_cold(m, kIds);
       SeqState& s = active_seq_state();
       const std::vector<std::string> before = state_bits(s);
       const mx::array x = mx::ones({2, kHidden});
       arch_grad_checkpoint_flag() = true;
       std::string out;
       // Layer 0 is a linear-attention layer and layer 3 a full-attention one, so both kinds of
       // record are covered.
       for (int layer : {0, 3}) {
         const std::string a = bits(run_decoder_layer_maybe_ckpt(x, m.weights, m.config, s, layer));
         // Same input and same state as the call before. The results can only agree if that call
         // did not advance the record it read.
         const std::string b = bits(run_decoder_layer_maybe_ckpt(x, m.weights, m.config, s, layer));
         if (a != b) out = "layer " + std::to_string(layer) + " differs";
       }
       // An adapter aimed at the layer with only its A matrix fails in the lookup.
       LoRAState lora;
       lora.rank = 1;
       lora.targets = {"language_model.model.layers.0.mlp.up_proj"};
       // A has an entry for the target and B has none, so the lookup of B is what throws.
       lora.lora_a.emplace(lora.targets[0], mx::zeros({kHidden, 1}));
       lora_set_active(&lora);
       const std::string e =
           error_of([&] { run_decoder_layer_maybe_ckpt(x, m.weights, m.config, s, 0); });
       // The adapter is a local object and must be deactivated before the row returns.
       lora_set_active(nullptr);
       arch_grad_checkpoint_flag() = false;
       // The verdicts are read only after the adapter and the flag are cleared, so an early return
       // leaves neither behind.
       if (!out.empty()) return out;
       if (state_bits(s) != before) return "stored record changed";
       // This is the standard library's own text for a failed at(), so it depends on the library
       // in use.
       return e == "unordered_map::at" ? "" : e;
     }},
};

class Qwen35Rows : public Qwen35Forward, public ::testing::WithParamInterface<Row> {};

// Found by the test framework through Row's namespace; without it a failure would print the struct
// as raw bytes.
void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

// A row's text is compared with the empty string, so a failure prints what the row observed.
TEST_P(Qwen35Rows, Holds) { EXPECT_EQ(GetParam().run(model("f32")), ""); }

INSTANTIATE_TEST_SUITE_P(Stack, Qwen35Rows, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& p) {
                           // Rows are named by position, so inserting one in the middle renames
                           // all that follow it.
                           return "row" + std::to_string(p.index);
                         });

}  // namespace
}  // namespace quon::qwen35
