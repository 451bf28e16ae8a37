// The classic dense forwards against an independent numpy forward over tiny random checkpoints
// written in the real on-disk layout, plus the cache, snapshot and missing-weight contracts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "testkit/temp_home.h"
#include "win-tarvo-server/arch/layers.h"
#include "win-tarvo-server/arch/llama.h"
#include "win-tarvo-server/arch/qwen3dense.h"
#include "win-tarvo-server/foundation/json.h"
#include "win-tarvo-server/generate/arch_registry.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/model/weight_loading.h"

namespace quon {
namespace {

// Runs the dense forwards on small generated checkpoints and compares their logits with reference
// values read from JSON. A test builds a Checkpoint, finds the forward registered for its
// architecture name, and passes token arrays through it; host() turns the lazy result into plain
// floats. The forwards share process-wide state: a key/value cache per family and per active
// sequence, a reset request and an all-logits request. A test therefore raises the reset flag
// before the first forward of a sequence, and calls that follow without it append to the same
// cache. The order of forward calls is thus part of what is tested.
struct Checkpoint {
  std::unique_ptr<testkit::TempDir> dir;
  ModelConfig config;
  WeightMap weights;
  json::Value expected;

  std::vector<float> ref_row(const json::Value& row) const {
    std::vector<float> v;
    for (const json::Value& x : row.arr) v.push_back(static_cast<float>(x.num));
    return v;
  }
  std::vector<int32_t> ids(const char* key) const {
    std::vector<int32_t> v;
    for (const json::Value& x : expected[key].arr) v.push_back(static_cast<int32_t>(x.num));
    return v;
  }
};

// Each call runs the generator again into its own directory, so tests share no files or weight
// maps. The directory is owned by the returned Checkpoint and lives as long as it does.
Checkpoint make_checkpoint(const std::string& variant) {
  Checkpoint c;
  c.dir = std::make_unique<testkit::TempDir>("dense-" + variant);
  const std::string script =
      (testkit::source_dir() / "win-tarvo-server/arch/testdata/make_dense_checkpoint.py").string();
  const std::string cmd =
      "/usr/bin/python3 '" + script + "' " + variant + " '" + c.dir->path().string() + "'";
  int rc = std::system(cmd.c_str());
  // Throwing ends the test here, before the loaders meet a half-written directory. The command in
  // the message can be run by hand to see the script's own error.
  if (rc != 0) throw std::runtime_error("generator failed: " + cmd);
  c.config = load_config(c.dir->path().string());
  c.weights = load_weights(c.dir->path().string());
  c.expected = json::parse_file((c.dir->path() / "expected.json").string());
  return c;
}

mx::array tokens_of(const std::vector<int32_t>& ids) {
  return mx::array(ids, {static_cast<int32_t>(ids.size())}, mx::int32);
}

// MLX arrays are lazy and may be strided views, while data() gives the raw buffer without regard
// to strides. Making the array contiguous and evaluating it first puts the elements in row-major
// order, so p[0] to p[size-1] are the logical values. Tests also call this and drop the result,
// just to force a forward to be computed.
std::vector<float> host(mx::array a) {
  a = mx::astype(a, mx::float32);
  a.eval();
  a = mx::contiguous(a);
  a.eval();
  const float* p = a.data<float>();
  return std::vector<float>(p, p + a.size());
}

// The strict comparison keeps the first of equal maxima: {1, 3, 3} gives 1. An empty row would
// give 0.
int32_t argmax(const std::vector<float>& v) {
  size_t best = 0;
  for (size_t i = 1; i < v.size(); ++i) {
    if (v[i] > v[best]) best = i;
  }
  return static_cast<int32_t>(best);
}

const ArchForwardFn& forward_of(const Checkpoint& c) {
  return ArchRegistry::instance().get(c.config.arch);
}

// Any name other than Qwen3ForCausalLM reads the Llama counter. The value belongs to the sequence
// that is active at the time of the call, so switch arch_active_seq() before asking.
int32_t family_cache_len(const Checkpoint& c) {
  return c.config.arch == "Qwen3ForCausalLM" ? qwen3dense::cache_len : llama::cache_len;
}

// Logits are O(1..10). f32 differs from the f64 reference by summation order only; bf16 keeps
// about three significant digits per stored step, so a few units in the last place may move.
float tolerance(const std::string& variant) {
  // qwen3_q8 is held to the tight bound although its name has no "f32" in it; the 4-bit and bf16
  // variants fall through to 0.1.
  if (variant.find("f32") != std::string::npos || variant == "qwen3_q8") return 1e-4f;
  return 0.1f;
}

void expect_close(const std::vector<float>& got, const std::vector<float>& want, float tol,
                  const std::string& what) {
  // A failed ASSERT returns from this helper only, so the calling test goes on to its next check.
  ASSERT_EQ(got.size(), want.size()) << what;
  float worst = 0;
  size_t at = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    float d = std::fabs(got[i] - want[i]);
    if (!(d <= worst)) {
      worst = d;
      at = i;
    }
  }
  // The bound is inclusive, so a tolerance of 0 demands equal values. Only the worst logit is
  // reported, which keeps a failure to one line for a whole row.
  EXPECT_LE(worst, tol) << what << ": logit " << at << " is " << got[at] << ", reference "
                        << want[at];
}

class DenseVariant : public ::testing::TestWithParam<std::string> {};

// Reference row 0 belongs to the end of the prompt and row i + 1 to the position after decode
// token i. The decode tokens come from the file rather than from the logits, so a wrong step
// cannot change the input of the next one.
TEST_P(DenseVariant, PrefillAndDecodeMatchReference) {
  Checkpoint c = make_checkpoint(GetParam());
  const ArchForwardFn& forward = forward_of(c);
  const float tol = tolerance(GetParam());
  const auto& steps = c.expected["logits"].arr;
  arch_reset_flag() = true;
  mx::array logits = forward(tokens_of(c.ids("prompt")), c.weights, c.config);
  // The forward must consume the request itself. If the flag stayed up, the first decode step
  // would start a new sequence and lose the prompt.
  EXPECT_FALSE(arch_reset_flag());
  // Without the all-logits request only the last position is projected, hence one row for nine
  // tokens.
  ASSERT_EQ(logits.shape(), (mx::Shape{1, c.config.vocab_size}));
  expect_close(host(logits), c.ref_row(steps[0]), tol, "prefill");
  EXPECT_EQ(family_cache_len(c), 9);
  std::vector<int32_t> decode = c.ids("decode");
  for (size_t i = 0; i < decode.size(); ++i) {
    logits = forward(tokens_of({decode[i]}), c.weights, c.config);
    ASSERT_EQ(logits.shape(), (mx::Shape{1, c.config.vocab_size}));
    expect_close(host(logits), c.ref_row(steps[i + 1]), tol, "decode step " + std::to_string(i));
  }
  // Nine prompt tokens plus four decode steps make 13; a step that failed to advance the length
  // would show here even if its logits passed.
  EXPECT_EQ(family_cache_len(c), 13);
}

// Unlike the decode test, each picked token is fed back, so one wrong choice changes what follows.
// This checks the argmax rather than the size of the logits.
TEST_P(DenseVariant, GreedyTokensMatchReference) {
  Checkpoint c = make_checkpoint(GetParam());
  const ArchForwardFn& forward = forward_of(c);
  std::vector<int32_t> want = c.ids("greedy");
  arch_reset_flag() = true;
  std::vector<float> row = host(forward(tokens_of(c.ids("greedy_prompt")), c.weights, c.config));
  std::vector<int32_t> got;
  for (size_t i = 0; i < want.size(); ++i) {
    got.push_back(argmax(row));
    // The last pick needs no further forward: n expected tokens take one prompt call and n - 1
    // single-token calls.
    if (i + 1 < want.size()) row = host(forward(tokens_of({got.back()}), c.weights, c.config));
  }
  EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(Checkpoints, DenseVariant,
                         ::testing::Values("llama_f32", "llama_bf16", "llama_q4", "qwen3_f32",
                                           "qwen3_bf16", "qwen3_q4", "qwen3_q8"));

class SplitPrefill : public ::testing::TestWithParam<std::string> {};

// The second call starts at position 5 and must see the five cached positions as well as its own
// four. Equality is exact, not within a tolerance, so both ways of cutting the prompt have to give
// the same rounding.
TEST_P(SplitPrefill, FiveThenFourEqualsOneCall) {
  Checkpoint c = make_checkpoint(GetParam());
  const ArchForwardFn& forward = forward_of(c);
  std::vector<int32_t> prompt = c.ids("prompt");
  arch_reset_flag() = true;
  std::vector<float> single = host(forward(tokens_of(prompt), c.weights, c.config));
  // Drops the nine positions of the single call; otherwise the first chunk would be appended at
  // position 9.
  arch_reset_flag() = true;
  // The returned row is for position 4 and has no counterpart in the single call's output, so it
  // is dropped; the call is made for what it leaves in the cache.
  host(forward(tokens_of({prompt.begin(), prompt.begin() + 5}), c.weights, c.config));
  std::vector<float> split =
      host(forward(tokens_of({prompt.begin() + 5, prompt.end()}), c.weights, c.config));
  EXPECT_EQ(family_cache_len(c), 9);
  EXPECT_EQ(split, single);
}

INSTANTIATE_TEST_SUITE_P(Checkpoints, SplitPrefill,
                         ::testing::Values("llama_f32", "qwen3_bf16", "qwen3_q4"));

// Single-token steps take their own shapes through the layers; every position's logits must
// still be those of the same position in one call over the whole prompt, bit for bit.
class StepwiseDecode : public ::testing::TestWithParam<std::string> {};

TEST_P(StepwiseDecode, OneTokenAtATimeEqualsEveryRowOfOneCall) {
  Checkpoint c = make_checkpoint(GetParam());
  const ArchForwardFn& forward = forward_of(c);
  const std::vector<int32_t> prompt = c.ids("prompt");
  const size_t vocab = static_cast<size_t>(c.config.vocab_size);
  arch_reset_flag() = true;
  // This request lasts for one forward, so the single-token calls below return one row each
  // without the flag being lowered by hand.
  arch_all_logits_flag() = true;
  const std::vector<float> all = host(forward(tokens_of(prompt), c.weights, c.config));
  ASSERT_EQ(all.size(), prompt.size() * vocab);
  arch_reset_flag() = true;
  for (size_t i = 0; i < prompt.size(); ++i) {
    const std::vector<float> step = host(forward(tokens_of({prompt[i]}), c.weights, c.config));
    // The rows lie one after another, so position i occupies [i * vocab, (i + 1) * vocab);
    // position 2, for example, starts after two whole rows.
    const std::vector<float> row(all.begin() + static_cast<std::ptrdiff_t>(i * vocab),
                                 all.begin() + static_cast<std::ptrdiff_t>((i + 1) * vocab));
    EXPECT_EQ(step, row) << "position " << i;
  }
  EXPECT_EQ(family_cache_len(c), static_cast<int32_t>(prompt.size()));
}

INSTANTIATE_TEST_SUITE_P(Checkpoints, StepwiseDecode,
                         ::testing::Values("llama_f32", "llama_q4", "qwen3_bf16", "qwen3_q4"));

// The all-logits request changes how many rows come out, not what is cached. The decode step at
// the end shows this: it continues from position 9 and must match the same reference as after an
// ordinary prefill.
TEST(DenseForward, AllLogitsGivesEveryRowAndClearsTheFlag) {
  Checkpoint c = make_checkpoint("qwen3_f32");
  const ArchForwardFn& forward = forward_of(c);
  arch_reset_flag() = true;
  arch_all_logits_flag() = true;
  mx::array all = forward(tokens_of(c.ids("prompt")), c.weights, c.config);
  EXPECT_FALSE(arch_all_logits_flag());
  ASSERT_EQ(all.shape(), (mx::Shape{9, c.config.vocab_size}));
  std::vector<float> got = host(all);
  const auto& rows = c.expected["all_logits"].arr;
  for (int r = 0; r < 9; ++r) {
    std::vector<float> row(got.begin() + r * c.config.vocab_size,
                           got.begin() + (r + 1) * c.config.vocab_size);
    expect_close(row, c.ref_row(rows[static_cast<size_t>(r)]), 1e-4f, "row " + std::to_string(r));
  }
  // No reset here, so the token is appended to the nine positions that the all-logits call cached.
  mx::array next = forward(tokens_of({c.ids("decode")[0]}), c.weights, c.config);
  EXPECT_EQ(next.shape(), (mx::Shape{1, c.config.vocab_size}));
  expect_close(host(next), c.ref_row(c.expected["logits"].arr[1]), 1e-4f, "decode after all");
}

// Only the name used for the lookup changes; weights and config stay those of the Llama
// checkpoint. Equal bits then mean that the names lead to the same computation.
TEST(DenseForward, MistralNameRunsTheLlamaPath) {
  Checkpoint c = make_checkpoint("llama_f32");
  arch_reset_flag() = true;
  std::vector<float> llama = host(forward_of(c)(tokens_of(c.ids("prompt")), c.weights, c.config));
  for (const char* name : {"MistralForCausalLM", "MixtralForCausalLM"}) {
    arch_reset_flag() = true;
    std::vector<float> other =
        host(ArchRegistry::instance().get(name)(tokens_of(c.ids("prompt")), c.weights, c.config));
    EXPECT_EQ(other, llama) << name;
  }
}

TEST(Qwen3DenseSnapshot, SaveForwardRestoreReproducesLogitsBitwise) {
  Checkpoint c = make_checkpoint("qwen3_bf16");
  const ArchForwardFn& forward = forward_of(c);
  arch_reset_flag() = true;
  host(forward(tokens_of(c.ids("prompt")), c.weights, c.config));
  std::shared_ptr<ArchCacheSnapshot> snap = arch_snapshot();
  ASSERT_NE(snap, nullptr);
  std::vector<int32_t> next = c.ids("decode");
  // Two tokens go in as one call, so the returned row is for position 10 and the length goes from
  // 9 to 11.
  std::vector<float> first = host(forward(tokens_of({next[0], next[1]}), c.weights, c.config));
  EXPECT_EQ(qwen3dense::cache_len, 11);
  // The second round matters: the forward of the first round appends after the restore, and if
  // that wrote into the snapshot's own state, restoring it again would give other logits.
  for (int round = 0; round < 2; ++round) {
    arch_restore(snap);
    EXPECT_EQ(qwen3dense::cache_len, 9);
    // Axis 2 of a cached key array counts positions, so the array itself must be cut back to 9 and
    // not just the length counter.
    EXPECT_EQ(qwen3dense::k_caches[0].shape(2), 9);
    // A reset request left up by the restore would make the next forward throw the restored cache
    // away.
    EXPECT_FALSE(arch_reset_flag());
    EXPECT_EQ(host(forward(tokens_of({next[0], next[1]}), c.weights, c.config)), first);
  }
}

// A second sequence (a draft model's) runs, resets and is snapshotted and restored between the
// main sequence's steps without changing them.
TEST(DenseCache, EachSequenceKeepsItsOwnCache) {
  for (const char* variant : {"qwen3_f32", "llama_f32"}) {
    Checkpoint c = make_checkpoint(variant);
    const ArchForwardFn& forward = forward_of(c);
    const std::vector<int32_t> next = c.ids("decode");
    arch_reset_flag() = true;
    host(forward(tokens_of(c.ids("prompt")), c.weights, c.config));
    // The undisturbed run: prompt, then one token, with no other sequence in between. The second
    // half repeats it with the draft's work inserted.
    const std::vector<float> plain = host(forward(tokens_of({next[0]}), c.weights, c.config));

    arch_reset_flag() = true;
    host(forward(tokens_of(c.ids("prompt")), c.weights, c.config));
    // All bits set is the id used for the draft, and 0 is the main sequence. The reset on the next
    // line must reach only the sequence made active here.
    arch_active_seq() = ~uint64_t{0};
    arch_reset_flag() = true;
    host(forward(tokens_of({next[1], next[0]}), c.weights, c.config));
    std::shared_ptr<ArchCacheSnapshot> snap = arch_snapshot();
    host(forward(tokens_of({next[1]}), c.weights, c.config));
    arch_restore(snap);
    // The Llama family has no snapshot pair: its restore does nothing.
    const bool pair = c.config.arch == "Qwen3ForCausalLM";
    // The draft ran two tokens, was snapshotted, then ran a third. Restoring takes Qwen 3 back to
    // 2, while Llama stays at 3.
    EXPECT_EQ(family_cache_len(c), pair ? 2 : 3) << variant << ": the draft sequence's length";
    arch_active_seq() = 0;
    // There is no reset after switching back, so this token continues the main sequence at
    // position 9. The zero tolerance lets no trace of the draft through.
    expect_close(host(forward(tokens_of({next[0]}), c.weights, c.config)), plain, 0.0f, variant);
    EXPECT_EQ(family_cache_len(c), 10) << variant;
  }
}

// Putting the cache back to a snapshot does not make the next append copy every layer.
TEST(Qwen3DenseSnapshot, AnAppendAfterARestoreGoesInPlace) {
  // The length goes 9, 10 at the snapshot, 13 after three more tokens, back to 10 on restore, and
  // 11 at the end. The address of layer 0's key buffer is compared to tell an in-place write from
  // a copy.
  Checkpoint c = make_checkpoint("qwen3_f32");
  const ArchForwardFn& forward = forward_of(c);
  const std::vector<int32_t> next = c.ids("decode");
  arch_reset_flag() = true;
  host(forward(tokens_of(c.ids("prompt")), c.weights, c.config));
  host(forward(tokens_of({next[0]}), c.weights, c.config));
  // The address is taken after one decode step, so a change of buffer made by that step is not
  // counted. A raw pointer is kept because a shared one would itself hold a reference to the
  // buffer.
  const mx::Data* buffer = qwen3dense::k_caches[0].data_shared_ptr().get();
  std::shared_ptr<ArchCacheSnapshot> snap = arch_snapshot();
  host(forward(tokens_of({next[1], next[0], next[1]}), c.weights, c.config));
  // Asserted because the check after the restore means nothing if the buffer was already replaced
  // by this longer append.
  ASSERT_EQ(qwen3dense::k_caches[0].data_shared_ptr().get(), buffer);
  arch_restore(snap);
  // MLX can reuse a buffer for writing only when no other array holds it, so the snapshot's
  // reference has to go before the append.
  snap.reset();
  host(forward(tokens_of({next[1]}), c.weights, c.config));
  EXPECT_EQ(qwen3dense::k_caches[0].data_shared_ptr().get(), buffer);
  EXPECT_EQ(qwen3dense::cache_len, 11);
}

// A load clears the pair; the family registers it again at its next forward.
TEST(Qwen3DenseSnapshot, ThePairIsRegisteredAgainAfterItWasCleared) {
  Checkpoint c = make_checkpoint("qwen3_f32");
  arch_register_snapshot_fns(nullptr, nullptr);
  EXPECT_EQ(arch_snapshot(), nullptr);
  arch_reset_flag() = true;
  host(forward_of(c)(tokens_of(c.ids("prompt")), c.weights, c.config));
  EXPECT_NE(arch_snapshot(), nullptr);
}

// No forward runs here, so the snapshot pair has to be registered by hand before arch_snapshot()
// can return anything.
TEST(Qwen3DenseSnapshot, SnapshotAfterResetHoldsPlaceholders) {
  qwen3dense::register_forward_snapshot_once();
  qwen3dense::reset_cache(3);
  std::shared_ptr<ArchCacheSnapshot> snap = arch_snapshot();
  // Imitates a filled layer: four dimensions with four positions on axis 2, matching the length
  // set below. The restore must undo both.
  qwen3dense::k_caches[0] = mx::zeros({1, 2, 4, 16});
  qwen3dense::cache_len = 4;
  arch_restore(snap);
  EXPECT_EQ(qwen3dense::cache_len, 0);
  ASSERT_EQ(qwen3dense::k_caches.size(), 3u);
  // An empty layer holds a placeholder with fewer than four dimensions, which is how it is told
  // from a filled one.
  EXPECT_LE(qwen3dense::k_caches[0].ndim(), 3);
}

TEST(DenseCache, ResetSizesTheListsAndClearsTheRequestPerFamily) {
  llama::reset_cache(2);
  // A marker value with no cached data behind it; it shows that resetting the other family leaves
  // this counter alone.
  llama::cache_len = 7;
  arch_reset_flag() = true;
  qwen3dense::reset_cache(5);
  EXPECT_FALSE(arch_reset_flag());
  EXPECT_EQ(qwen3dense::k_caches.size(), 5u);
  EXPECT_EQ(qwen3dense::v_caches.size(), 5u);
  EXPECT_EQ(qwen3dense::cache_len, 0);
  EXPECT_EQ(llama::k_caches.size(), 2u);
  EXPECT_EQ(llama::cache_len, 7);
  // A negative layer count must be refused before the lists are touched: the size checked next is
  // still the 5 of the earlier reset.
  EXPECT_THROW(qwen3dense::reset_cache(-1), std::length_error);
  EXPECT_EQ(qwen3dense::k_caches.size(), 5u);
}

TEST(DenseForward, MissingWeightsAreNamed) {
  Checkpoint c = make_checkpoint("qwen3_f32");
  struct Row {
    std::string arch;
    std::string drop;
  };
  const std::vector<Row> rows = {
      {"Qwen3ForCausalLM", "model.layers.1.input_layernorm.weight"},
      {"Qwen3ForCausalLM", "model.layers.2.self_attn.q_norm.weight"},
      {"Qwen3ForCausalLM", "model.layers.0.mlp.gate_proj.weight"},
      {"Qwen3ForCausalLM", "model.layers.1.self_attn.o_proj.weight"},
      {"Qwen3ForCausalLM", "model.norm.weight"},
      {"Qwen3ForCausalLM", "model.embed_tokens.weight"},
      {"LlamaForCausalLM", "model.layers.0.post_attention_layernorm.weight"},
      {"LlamaForCausalLM", "model.layers.1.mlp.up_proj.weight"},
  };
  for (const Row& row : rows) {
    WeightMap w = c.weights;
    // Insists that the name was in the checkpoint. A misspelt row would otherwise remove nothing
    // and the test would not exercise a missing weight.
    ASSERT_EQ(w.erase(row.drop), 1u) << row.drop;
    ModelConfig cfg = c.config;
    // The Llama rows reuse the Qwen 3 checkpoint under another architecture name; the dropped
    // tensors have the same names in both families.
    cfg.arch = row.arch;
    // The flag makes the forward start a fresh sequence, so a failed one must leave the cache
    // empty, whatever an earlier forward in this process left in it.
    arch_reset_flag() = true;
    try {
      host(ArchRegistry::instance().get(row.arch)(tokens_of({1, 2, 3}), w, cfg));
      ADD_FAILURE() << "no error without " << row.drop;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "weight missing: " + row.drop);
    }
    if (row.arch == "Qwen3ForCausalLM") {
      // Holds even when the missing tensor belongs to a later layer, such as q_norm in layer 2:
      // the length must not advance for a forward that did not finish.
      EXPECT_EQ(qwen3dense::cache_len, 0);
    }
  }
}

TEST(DenseForward, ProbeSkippedLayerLeavesItsCacheEmptyAndTapsTheOthers) {
  Checkpoint c = make_checkpoint("llama_f32");
  ArchProbeState& probe = arch_probe();
  // The probe is process-wide, so it is cleared before arming and again at the end; otherwise its
  // mask would skip layers in later tests.
  probe = ArchProbeState{};
  probe.armed = true;
  // Indexed by layer: layer 0 runs and layer 1 is skipped. That is why layer 0 caches three
  // positions, layer 1 keeps its placeholder, and each capture list below holds one entry.
  probe.zero_mask = {false, true};
  probe.record_states = true;
  probe.capture_linear = true;
  arch_reset_flag() = true;
  host(llama::forward(tokens_of({1, 2, 3}), c.weights, c.config));
  EXPECT_EQ(llama::k_caches[0].shape(2), 3);
  EXPECT_LE(llama::k_caches[1].ndim(), 3);
  EXPECT_TRUE(probe.finished);
  EXPECT_EQ(probe.states.size(), 3u);  // entering layers 0 and 1, then after the last
  EXPECT_EQ(probe.attn_inputs.size(), 1u);
  EXPECT_EQ(probe.mlp_inputs.size(), 1u);
  EXPECT_EQ(probe.o_inputs.size(), 1u);
  probe = ArchProbeState{};
}

TEST(DenseForward, Qwen3RecordsTheLastNormalisedPositionButNotUnderAllLogits) {
  Checkpoint c = make_checkpoint("qwen3_f32");
  arch_reset_flag() = true;
  host(qwen3dense::forward(tokens_of(c.ids("prompt")), c.weights, c.config));
  ASSERT_TRUE(arch_last_hidden().has_value());
  mx::array recorded = *arch_last_hidden();
  EXPECT_EQ(recorded.shape(), (mx::Shape{1, c.config.hidden_size}));
  arch_all_logits_flag() = true;
  host(qwen3dense::forward(tokens_of({4, 5}), c.weights, c.config));
  // An MLX array's id identifies the array, not its contents, so an equal id shows that the second
  // forward left the record in place rather than storing a similar one.
  EXPECT_EQ(arch_last_hidden()->id(), recorded.id());
}

// A layer with a router goes to the expert block, which needs a packed router.
TEST(DenseForward, ExpertLayerWithoutPackedRouterFailsByName) {
  Checkpoint c = make_checkpoint("llama_f32");
  WeightMap w = c.weights;
  // The presence of this key sends layer 1 to the expert block. It is a plain matrix without
  // scales, so the lookup of the packed form fails with the name checked below.
  w.emplace("model.layers.1.block_sparse_moe.gate.weight", mx::zeros({4, 64}));
  arch_reset_flag() = true;
  try {
    host(llama::forward(tokens_of({1, 2}), w, c.config));
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "weight missing: model.layers.1.block_sparse_moe.gate.scales");
  }
}

// With no layers the forward reduces to embedding, final norm and output head, which the test
// computes directly and compares bit for bit.
TEST(DenseForward, ZeroLayersProjectTheEmbeddingThroughTheHead) {
  Checkpoint c = make_checkpoint("llama_f32");
  ModelConfig cfg = c.config;
  cfg.num_hidden_layers = 0;
  arch_reset_flag() = true;
  mx::array got = llama::forward(tokens_of({5, 6}), c.weights, cfg);
  // Token 6 is the last of {5, 6}, and only the last position's logits are returned.
  mx::array e =
      mx::take(c.weights.at("model.embed_tokens.weight"), mx::array({6}, {1}, mx::int32), 0);
  mx::array want =
      mx::matmul(mx::fast::rms_norm(e, c.weights.at("model.norm.weight"), cfg.rms_norm_eps),
                 mx::transpose(c.weights.at("lm_head.weight")));
  EXPECT_EQ(host(got), host(want));
}

// The int8-activation setting (the server's QETA_INT8_ACTIVATIONS) on the quantised variants:
// within the setting every row keeps its bits whatever the call's shape, and the logits stay
// within the setting's tolerance of the reference. Each group of activations is rounded to
// 1/254 of its largest magnitude; these checkpoints' rows are one or two groups wide, and over
// their layers that moves logits of order 1 to 10 by up to about half a unit (0.47 the most
// seen), against 0.1 for the exact setting.
struct Int8On {
  // The initialiser switches the setting on and keeps the previous value, which the destructor
  // puts back even when an ASSERT leaves the test early.
  const bool was = mx::set_qmm_int8_activations(true);
  ~Int8On() { mx::set_qmm_int8_activations(was); }
};

constexpr float kInt8Tolerance = 0.75f;

class Int8Setting : public ::testing::TestWithParam<std::string> {};

TEST_P(Int8Setting, PrefillAndDecodeWithinTheSettingsTolerance) {
  Checkpoint c = make_checkpoint(GetParam());
  const ArchForwardFn& forward = forward_of(c);
  // Must stay in scope until the results are evaluated, since MLX computes lazily and host() is
  // where the work is forced.
  Int8On on;
  const auto& steps = c.expected["logits"].arr;
  arch_reset_flag() = true;
  mx::array logits = forward(tokens_of(c.ids("prompt")), c.weights, c.config);
  expect_close(host(logits), c.ref_row(steps[0]), kInt8Tolerance, "prefill");
  std::vector<int32_t> decode = c.ids("decode");
  for (size_t i = 0; i < decode.size(); ++i) {
    logits = forward(tokens_of({decode[i]}), c.weights, c.config);
    expect_close(host(logits), c.ref_row(steps[i + 1]), kInt8Tolerance,
                 "decode step " + std::to_string(i));
  }
}

// Compares three ways of feeding one prompt under the setting: all at once, one token at a time,
// and five then four. The first gives every row; the split gives only the final one, so it is
// compared with the last row.
TEST_P(Int8Setting, StepsAndSplitPrefillKeepTheBitsOfOneCall) {
  Checkpoint c = make_checkpoint(GetParam());
  const ArchForwardFn& forward = forward_of(c);
  Int8On on;
  const std::vector<int32_t> prompt = c.ids("prompt");
  const size_t vocab = static_cast<size_t>(c.config.vocab_size);
  arch_reset_flag() = true;
  arch_all_logits_flag() = true;
  const std::vector<float> all = host(forward(tokens_of(prompt), c.weights, c.config));
  ASSERT_EQ(all.size(), prompt.size() * vocab);
  arch_reset_flag() = true;
  for (size_t i = 0; i < prompt.size(); ++i) {
    const std::vector<float> step = host(forward(tokens_of({prompt[i]}), c.weights, c.config));
    const std::vector<float> row(all.begin() + static_cast<std::ptrdiff_t>(i * vocab),
                                 all.begin() + static_cast<std::ptrdiff_t>((i + 1) * vocab));
    EXPECT_EQ(step, row) << "position " << i;
  }
  arch_reset_flag() = true;
  host(forward(tokens_of({prompt.begin(), prompt.begin() + 5}), c.weights, c.config));
  const std::vector<float> split =
      host(forward(tokens_of({prompt.begin() + 5, prompt.end()}), c.weights, c.config));
  const std::vector<float> last(all.end() - static_cast<std::ptrdiff_t>(vocab), all.end());
  EXPECT_EQ(split, last);
}

INSTANTIATE_TEST_SUITE_P(Checkpoints, Int8Setting,
                         ::testing::Values("llama_q4", "qwen3_q4", "qwen3_q8"));

}  // namespace
}  // namespace quon
