// The batched forward of the dense hybrid model over the tiny checkpoints of
// testdata/make_qwen35_checkpoint.py: a row's logits are the same bits alone, beside other rows
// and when it joins while others decode; they follow the single-sequence forward and the float64
// transcription; and the batched layers' and the row state's rules, one table row each.
#include "win-tarvo-server/arch/qwen35/batch_forward.h"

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
#include "win-tarvo-server/arch/qwen35/full_attn.h"
#include "win-tarvo-server/arch/qwen35/full_attn_batch.h"
#include "win-tarvo-server/arch/qwen35/linear_attn.h"
#include "win-tarvo-server/arch/qwen35/linear_attn_batch.h"
#include "win-tarvo-server/arch/qwen35/row_state.h"
#include "win-tarvo-server/arch/qwen35/seq_state.h"
#include "win-tarvo-server/foundation/json.h"
#include "win-tarvo-server/generate/arch_flags.h"
#include "win-tarvo-server/generate/arch_registry.h"
#include "win-tarvo-server/generate/engine/vision_splice.h"
#include "win-tarvo-server/kvcache/arena/block_pool.h"
#include "win-tarvo-server/kvcache/arena/paged_arena.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/model/weight_loading.h"

namespace quon::qwen35 {
namespace {

namespace fs = std::filesystem;

// Generates tiny checkpoints, drives them through batch_forward and compares the results as raw
// bytes or within a tolerance. A Lane plays one request: prefill feeds its prompt, step feeds back
// its last greedy token, and record keeps the logits, so two runs of one prompt can be compared
// call by call. A table of rules then sets the batched attention layers against their single-row
// forms and checks the row state's bookkeeping. The active sequence id, the hook flags and the
// image splice are globals, so a rule that changes them puts them back before it returns.
constexpr int kVocab = 384, kHidden = 64, kLayers = 4;
constexpr const char* kArch = "Qwen3_5ForConditionalGeneration";

bool have_torch() {
  // The static makes the interpreter start once per process; later calls reuse the answer.
  static const bool have =
      std::system("/usr/bin/python3 -c 'import numpy, torch' >/dev/null 2>&1") == 0;
  return have;
}

// The directory is kept beside the loaded weights because the reference script is given its path
// and reads the checkpoint by itself.
struct Model {
  fs::path dir;
  ModelConfig config;
  WeightMap weights;
};

// One generated checkpoint per variant for the whole program, loaded as the server loads it.
const Model& model(const std::string& variant) {
  static testkit::TempDir tmp("qwen35-batch");
  static std::map<std::string, std::unique_ptr<Model>> models;
  // Looking up a new variant inserts a null pointer, which is filled only after loading succeeds.
  // A throw on the way leaves it null, so the next test that asks for the variant tries again. Map
  // nodes do not move, so references handed out earlier stay valid.
  auto& slot = models[variant];
  if (!slot) {
    auto m = std::make_unique<Model>();
    m->dir = tmp.path() / variant;
    const fs::path gen =
        testkit::source_dir() / "win-tarvo-server/arch/testdata/make_qwen35_checkpoint.py";
    const std::string cmd = "/usr/bin/python3 " + testkit::shell_quote(gen.string()) + " " +
                            variant + " " + testkit::shell_quote(m->dir.string()) +
                            " --no-expected";
    // A fatal gtest assertion cannot be used in a function that returns a value, so a failed
    // generator run is raised as an exception.
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
    m->config = load_config(m->dir.string());
    m->weights = load_weights(m->dir.string());
    slot = std::move(m);
  }
  return *slot;
}

// These variants get the wider tolerance of 0.1, and their greedy run is not compared with the
// transcription's.
bool is_bf16(const std::string& variant) { return variant == "bf16_q4" || variant == "lm_head"; }

// Widening to float64 is exact for the narrower float types, so differences taken later come from
// the model and not from this conversion.
std::vector<double> values(const mx::array& a) {
  mx::array c = mx::astype(mx::contiguous(a), mx::float64);
  c.eval();
  return {c.data<double>(), c.data<double>() + c.size()};
}

// The element type and shape go in front of the raw bytes, so equal data under another shape
// counts as different: [1,384] does not match [384]. Callers therefore drop the row axis before
// comparing a batch's row with a single result.
std::string bits(const mx::array& a) {
  mx::array c = mx::contiguous(a);
  c.eval();
  std::string s = std::string(mx::dtype_name(c.dtype())) + "[";
  for (int d : c.shape()) s += std::to_string(d) + ",";
  return s + "]" + std::string(c.data<char>(), c.nbytes());
}

std::string bits_or_dash(const std::optional<mx::array>& a) { return a ? bits(*a) : "-"; }

// Four entries per layer in a fixed order, with a dash for an empty field, so a field filled in a
// layer that should not have it shows up as well as a wrong value.
std::vector<std::string> cache_bits(const std::vector<LayerCache>& caches) {
  std::vector<std::string> out;
  for (const LayerCache& c : caches) {
    for (const auto* f : {&c.conv_state, &c.recurrent_state, &c.keys, &c.values}) {
      out.push_back(bits_or_dash(*f));
    }
  }
  return out;
}

mx::array tokens(const std::vector<int>& ids) {
  return mx::array(ids, {static_cast<int>(ids.size())}, mx::int32);
}

// The first of equal maxima wins, so ties are broken the same way for the batched and the single
// logits.
int argmax(const std::vector<double>& v) {
  return static_cast<int>(std::max_element(v.begin(), v.end()) - v.begin());
}

// Vectors of different sizes are infinitely far apart, so a wrong length fails whatever the
// tolerance is.
double max_diff(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return INFINITY;
  double worst = 0;
  for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
  return worst;
}

std::string join(const std::vector<int>& ids) {
  std::string s;
  for (int id : ids) s += (s.empty() ? "" : ",") + std::to_string(id);
  return s;
}

// The slice keeps a row axis of 1; the reshape removes it, leaving the [V] shape that the single
// forward's logits are compared in.
mx::array row_of(const mx::array& logits, int b) {
  return mx::reshape(mx::slice(logits, {b, 0}, {b + 1, kVocab}), {kVocab});
}

// The cast is unchecked: it holds because the states here come from the factory registered for
// kArch, which makes Qwen35RowState objects.
Qwen35RowState& state_of(const std::shared_ptr<ArchRowState>& s) {
  return static_cast<Qwen35RowState&>(*s);
}

// A request row as the engine drives it: prefilled alone, then stepped with its last greedy
// token; every call's logits are kept as bits.
struct Lane {
  std::vector<int> prompt;
  // Made anew for each constructed Lane, but copying a Lane shares the pointer, and two copies
  // would then advance the same caches.
  std::shared_ptr<ArchRowState> state = arch_new_row_state(kArch);
  std::vector<std::string> seen;            // bits of each call's logits
  std::vector<std::vector<double>> logits;  // the same as numbers
  // The last entry has been chosen but not yet fed: after a prefill and n steps there are n + 1
  // entries, of which n went back into the model.
  std::vector<int> fed;                     // greedy token after each call
};

// Appends to the three lists together, so index c names the same call in seen, logits and fed.
void record(Lane& lane, const mx::array& row) {
  lane.seen.push_back(bits(row));
  lane.logits.push_back(values(row));
  lane.fed.push_back(argmax(lane.logits.back()));
}

// One batch_forward call takes the lanes' prompts, and output row b belongs to lanes[b]. The
// tokens are added to whatever the state already holds, which lets a test feed a prompt by pieces
// through a Lane that borrows another's state.
void prefill(const Model& m, std::vector<Lane*> lanes) {
  std::vector<mx::array> in;
  std::vector<ArchRowState*> rows;
  for (Lane* l : lanes) {
    in.push_back(tokens(l->prompt));
    rows.push_back(l->state.get());
  }
  const mx::array out = batch_forward(in, rows, m.weights, m.config);
  for (size_t b = 0; b < lanes.size(); ++b) record(*lanes[b], row_of(out, static_cast<int>(b)));
}

// Needs lanes that have been recorded at least once, since the input is fed.back(). A failed
// assertion here leaves only this function; the caller goes on.
void step(const Model& m, std::vector<Lane*> lanes, int steps) {
  for (int s = 0; s < steps; ++s) {
    std::vector<mx::array> in;
    std::vector<ArchRowState*> rows;
    for (Lane* l : lanes) {
      in.push_back(tokens({l->fed.back()}));
      rows.push_back(l->state.get());
    }
    const mx::array out = batch_forward(in, rows, m.weights, m.config);
    ASSERT_EQ(out.shape(), (mx::Shape{static_cast<int>(lanes.size()), kVocab}));
    for (size_t b = 0; b < lanes.size(); ++b) record(*lanes[b], row_of(out, static_cast<int>(b)));
  }
}

// Sixteen prompts of sixteen lengths.
std::vector<int> prompt(int i) {
  std::vector<int> p;
  // 7 and 16 share no factor, so i from 0 to 15 gives the lengths 1 to 16 once each. Prompt 0 has
  // 1 token, prompt 1 has 8, and prompt 13 has 1 + 91 % 16 = 12.
  const int length = 1 + (i * 7) % 16;
  // The modulus keeps the ids inside the vocabulary; prompt 1 begins 142, 179, 216.
  for (int j = 0; j < length; ++j) p.push_back((i * 131 + j * 37 + 11) % kVocab);
  return p;
}

constexpr int kSteps = 16;

class Qwen35Batch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_torch()) GTEST_SKIP() << "/usr/bin/python3 with numpy and torch not found";
    // These globals outlive a test, so each one starts from the same settings whatever ran before
    // it.
    arch_active_seq() = 0;
    arch_reset_flag() = true;
    arch_all_logits_flag() = false;
    arch_draft_exit_layer() = -1;
  }
  void TearDown() override { arch_active_seq() = 0; }
};

class Qwen35BatchVariant : public Qwen35Batch, public ::testing::WithParamInterface<const char*> {};

// Each row's prefill and 16 decode steps give the same bits alone, beside 3 and beside 15 rows of
// other prompt lengths, when it joins while others decode, and when rows of one length prefill
// together.
TEST_P(Qwen35BatchVariant, RowsAreBitwiseWhateverRunsBesideThem) {
  const Model& m = model(GetParam());
  constexpr int kRows = 16, kEarly = 5;
  // The baselines take kEarly steps beyond kSteps because the rows that decode before another
  // joins make 1 + 5 + 16 = 22 calls, and each of those needs a counterpart.
  std::vector<Lane> alone(kRows);
  for (int i = 0; i < kRows; ++i) {
    alone[i].prompt = prompt(i);
    prefill(m, {&alone[i]});
    step(m, {&alone[i]}, kSteps + kEarly);
    // The offset counts the tokens fed, not those chosen: prompt 13 ends at 12 + 21 = 33, and its
    // last greedy token is not included.
    ASSERT_EQ(state_of(alone[i].state).offset,
              static_cast<int>(alone[i].prompt.size()) + kSteps + kEarly);
  }
  // Compares by index, so lanes[i] must have been given prompt(i). A run may be shorter than its
  // baseline but not longer.
  auto check = [&](const std::vector<Lane>& lanes, const std::string& how) {
    for (int i = 0; i < static_cast<int>(lanes.size()); ++i) {
      const Lane& l = lanes[i];
      ASSERT_LE(l.seen.size(), alone[i].seen.size());
      for (size_t c = 0; c < l.seen.size(); ++c) {
        EXPECT_EQ(l.seen[c], alone[i].seen[c]) << how << ": row " << i << " call " << c;
      }
    }
  };
  for (int width : {4, 16}) {
    std::vector<Lane> lanes(width);
    for (int i = 0; i < width; ++i) {
      lanes[i].prompt = prompt(i);
      // Each row is prefilled in its own call, so here only the decode steps are shared, by rows
      // whose caches have different lengths.
      prefill(m, {&lanes[i]});
    }
    std::vector<Lane*> all;
    for (Lane& l : lanes) all.push_back(&l);
    step(m, all, kSteps);
    check(lanes, std::to_string(width) + " rows");
  }
  {
    // Rows 1 to 3 decode a while before row 0 arrives; then all four step together.
    std::vector<Lane> lanes(4);
    for (int i = 0; i < 4; ++i) lanes[i].prompt = prompt(i);
    for (int i = 1; i < 4; ++i) prefill(m, {&lanes[i]});
    step(m, {&lanes[1], &lanes[2], &lanes[3]}, kEarly);
    prefill(m, {&lanes[0]});
    // Row 0 makes its first decode step while the others make their sixth. Its calls still line up
    // with its baseline, because calls are counted per row.
    step(m, {&lanes[0], &lanes[1], &lanes[2], &lanes[3]}, kSteps);
    check(lanes, "joining");
  }
  {
    // Prompts 0 and 16 have one length: one prefill call for both.
    std::vector<Lane> lanes(2);
    lanes[0].prompt = prompt(0);
    lanes[1].prompt = prompt(0);
    std::reverse(lanes[1].prompt.begin(), lanes[1].prompt.end());
    lanes[1].prompt.push_back(5);
    // Prompt 0 is the single id 11, so the two prompts become {11, 9} and {11, 5}: equal in length
    // and different in the last token, which makes swapped rows visible.
    lanes[0].prompt.push_back(9);
    // These prompts are not among the sixteen baselines, so each gets a run of its own to compare
    // with.
    Lane a0, a1;
    a0.prompt = lanes[0].prompt;
    a1.prompt = lanes[1].prompt;
    prefill(m, {&a0});
    step(m, {&a0}, kSteps);
    prefill(m, {&a1});
    step(m, {&a1}, kSteps);
    prefill(m, {&lanes[0], &lanes[1]});
    step(m, {&lanes[0], &lanes[1]}, kSteps);
    EXPECT_EQ(lanes[0].seen, a0.seen) << "prefilled together, row 0";
    EXPECT_EQ(lanes[1].seen, a1.seen) << "prefilled together, row 1";
  }
  {
    // A prompt taken in by pieces while another row decodes between them: at its last piece and
    // after, the bits of its prompt in one call.
    const int i = 13;  // 12 tokens
    Lane pieces, other;
    pieces.prompt = prompt(i);
    other.prompt = prompt(1);
    prefill(m, {&other});
    // Pieces of 3, 5 and 4 tokens.
    const std::vector<int> cuts = {0, 3, 8, static_cast<int>(pieces.prompt.size())};
    for (size_t c = 1; c < cuts.size(); ++c) {
      Lane part;
      // The part continues the state of the earlier pieces; sharing the pointer is what joins the
      // pieces into one prompt.
      part.state = pieces.state;
      part.prompt.assign(pieces.prompt.begin() + cuts[c - 1], pieces.prompt.begin() + cuts[c]);
      prefill(m, {&part});
      step(m, {&other}, 1);
      // Logits after an inner piece have no counterpart in the baseline. Those of the last piece
      // stand for call 0, and its greedy token is what the first step below feeds.
      if (c + 1 == cuts.size()) {
        pieces.seen = part.seen;
        pieces.logits = part.logits;
        pieces.fed = part.fed;
      }
    }
    step(m, {&pieces, &other}, kSteps);
    // One call for the whole prompt plus 16 steps; without this check an empty list would pass the
    // loop below.
    ASSERT_EQ(pieces.seen.size(), static_cast<size_t>(kSteps + 1));
    for (size_t c = 0; c < pieces.seen.size(); ++c) {
      EXPECT_EQ(pieces.seen[c], alone[i].seen[c]) << "prompt by pieces, call " << c;
    }
  }
  {
    // The pieces of a prompt inside the decode steps of three rows, one forward over rows of
    // different lengths (a piece of one token makes a step of one length): every decoding row
    // keeps its bits at every call, and the last piece and the steps after give the bits of the
    // prompt in one call.
    const int i = 13;  // 12 tokens
    std::vector<Lane> others(3);
    for (int k = 0; k < 3; ++k) {
      others[k].prompt = prompt(k + 1);
      prefill(m, {&others[k]});
    }
    Lane pieces;
    pieces.prompt = prompt(i);
    // Pieces of 5, 1 and 6 tokens: the first and last calls mix lengths, while the middle one
    // gives four rows of one token and so takes the path for equal lengths.
    const std::vector<int> cuts = {0, 5, 6, static_cast<int>(pieces.prompt.size())};
    for (size_t c = 1; c < cuts.size(); ++c) {
      std::vector<mx::array> in;
      std::vector<ArchRowState*> rows;
      for (Lane& o : others) {
        in.push_back(tokens({o.fed.back()}));
        rows.push_back(o.state.get());
      }
      in.push_back(tokens(
          std::vector<int>(pieces.prompt.begin() + cuts[c - 1], pieces.prompt.begin() + cuts[c])));
      rows.push_back(pieces.state.get());
      const mx::array out = batch_forward(in, rows, m.weights, m.config);
      ASSERT_EQ(out.shape(), (mx::Shape{4, kVocab}));
      for (int k = 0; k < 3; ++k) record(others[k], row_of(out, k));
      // The piece is the fourth row of the call. Recording it only at the end keeps pieces.seen[0]
      // equal to the logits after the full prompt.
      if (c + 1 == cuts.size()) record(pieces, row_of(out, 3));
    }
    // The prompt's row moves from last place to first here, so its bits must not depend on its
    // position in the batch either.
    step(m, {&pieces, &others[0], &others[1], &others[2]}, kSteps);
    ASSERT_EQ(pieces.seen.size(), static_cast<size_t>(kSteps + 1));
    for (size_t c = 0; c < pieces.seen.size(); ++c) {
      EXPECT_EQ(pieces.seen[c], alone[i].seen[c]) << "pieces inside steps, call " << c;
    }
    // Lane k was given prompt k + 1, hence the shifted baseline. Its 1 + 3 + 16 = 20 calls stay
    // within the baseline's 22.
    for (int k = 0; k < 3; ++k) {
      for (size_t c = 0; c < others[k].seen.size(); ++c) {
        EXPECT_EQ(others[k].seen[c], alone[k + 1].seen[c])
            << "beside pieces: row " << k + 1 << " call " << c;
      }
    }
  }
}

// A row's logits follow the single-sequence forward fed the same tokens (within 1e-4 for f32,
// 0.1 for bf16, and the same greedy tokens), and, for three prompts, the float64
// transcription's logits and greedy run.
TEST_P(Qwen35BatchVariant, FollowsTheSingleForwardAndTheTranscription) {
  const std::string variant = GetParam();
  const Model& m = model(variant);
  const double tol = is_bf16(variant) ? 0.1 : 1e-4;
  for (int i : {0, 5, 13}) {
    Lane lane;
    lane.prompt = prompt(i);
    prefill(m, {&lane});
    step(m, {&lane}, kSteps);

    // An id of its own for each prompt, together with the reset flag, keeps one prompt's
    // single-sequence state from carrying into the next.
    arch_active_seq() = 7000 + static_cast<uint64_t>(i);
    arch_reset_flag() = true;
    std::vector<int> single_greedy;
    mx::array logits = forward(tokens(lane.prompt), m.weights, m.config);
    for (int c = 0; c <= kSteps; ++c) {
      const std::vector<double> v = values(logits);
      // The bit comparison below is stricter; this one tells whether a mismatch is rounding or a
      // real divergence.
      EXPECT_LE(max_diff(v, lane.logits[c]), tol) << "prompt " << i << " call " << c;
      EXPECT_EQ(bits(logits), lane.seen[c]) << "bits, prompt " << i << " call " << c;
      single_greedy.push_back(argmax(v));
      // The single run feeds its own greedy choice and not the lane's, so a different choice also
      // changes the calls after it. The last choice is not fed, as no logits would be compared for
      // it.
      if (c < kSteps) logits = forward(tokens({single_greedy.back()}), m.weights, m.config);
    }
    EXPECT_EQ(single_greedy, lane.fed) << "prompt " << i;
    arch_active_seq() = 0;

    const fs::path ref =
        testkit::source_dir() / "win-tarvo-server/arch/testdata/qwen35_reference.py";
    // The final greedy token was never fed, so it is dropped: 17 choices give 16 decode inputs,
    // and with the prefill the script returns 17 sets of logits. Feeding it the lane's tokens
    // keeps the calls aligned even if its own choice would differ; the greedy run checks that
    // separately.
    const std::vector<int> decode(lane.fed.begin(), lane.fed.end() - 1);
    int status = 0;
    // The script's error stream is discarded because the captured output is parsed as JSON.
    const std::string out =
        testkit::run_shell("/usr/bin/python3 " + testkit::shell_quote(ref.string()) + " " +
                               testkit::shell_quote(m.dir.string()) + " --prefill " +
                               join(lane.prompt) + " --decode " + join(decode) + " --greedy " +
                               std::to_string(kSteps + 1) + " 2>/dev/null",
                           &status);
    ASSERT_EQ(status, 0) << out;
    const json::Value r = json::parse(out);
    std::vector<std::vector<double>> want;
    auto nums = [](const json::Value& a) {
      std::vector<double> v;
      for (const json::Value& x : a.arr) v.push_back(x.num);
      return v;
    };
    want.push_back(nums(r["prefill"]["logits"]));
    for (const json::Value& d : r["decode"].arr) want.push_back(nums(d["logits"]));
    // Checked before indexing, since the loop below reads both lists by the same call number.
    ASSERT_EQ(want.size(), lane.logits.size());
    for (size_t c = 0; c < want.size(); ++c) {
      EXPECT_LE(max_diff(lane.logits[c], want[c]), tol) << "prompt " << i << " call " << c;
    }
    std::vector<int> greedy;
    for (const json::Value& t : r["greedy"]["tokens"].arr)
      greedy.push_back(static_cast<int>(t.num));
    // bf16 rounding moves logits by more than these prompts' top-two gaps.
    if (!is_bf16(variant)) {
      // The margin is printed so that a near tie between two tokens can be told from a real
      // disagreement.
      EXPECT_EQ(greedy, lane.fed) << "prompt " << i << ", margin " << r["greedy"]["margin"].num;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, Qwen35BatchVariant,
                         ::testing::Values("f32", "bf16_q4", "embed1", "ternary", "lm_head"),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                           // The variant becomes part of the test's name, where gtest accepts only
                           // letters, digits and underscores.
                           return std::string(p.param);
                         });

// ---- the layers' and the row state's rules, on the f32 variant ----

mx::array hidden(int T, int seed) {
  std::vector<float> v(static_cast<size_t>(T) * kHidden);
  for (size_t i = 0; i < v.size(); ++i) {
    // A fixed sine pattern makes the inputs repeatable, and the seed shifts its phase, so rows
    // with different seeds hold different values and mixed-up rows are noticed.
    v[i] = std::sin(0.37f * static_cast<float>(i) + 1.3f * static_cast<float>(seed));
  }
  return mx::array(v, {T, kHidden}, mx::float32);
}

// The prefix picks the weights and the index below picks the cache record, so the two have to be
// changed together.
const std::string kFullPrefix = "language_model.model.layers.3";
const std::string kLinearPrefix = "language_model.model.layers.1";
constexpr int kFull = 3, kLinear = 1;

// Row caches with `held` tokens already in the full-attention layer, run through the single
// layer.
RowCaches full_rows(const Model& m, const std::vector<int>& held) {
  RowCaches rows;
  for (size_t b = 0; b < held.size(); ++b) {
    rows.emplace_back(kLayers);
    // A row that holds nothing keeps its empty records, the state in which a new row arrives.
    if (held[b] > 0) {
      // The layer is run only for the record it fills, and its output is dropped. Seeds from 100
      // up give the rows different histories.
      full_attn(hidden(held[b], 100 + static_cast<int>(b)), m.weights, kFullPrefix, m.config,
                rows.back()[kFull], 0);
    }
  }
  return rows;
}

// Same idea for the linear-attention layer, which takes no offset: what it knows of the past is in
// its window and recurrent state.
RowCaches linear_rows(const Model& m, const std::vector<int>& held) {
  RowCaches rows;
  for (size_t b = 0; b < held.size(); ++b) {
    rows.emplace_back(kLayers);
    if (held[b] > 0) {
      linear_attn(hidden(held[b], 200 + static_cast<int>(b)), m.weights,
                  kLinearPrefix + ".linear_attn", m.config, rows.back()[kLinear]);
    }
  }
  return rows;
}

// Cuts row b out of [B, T, D] and drops the row axis, because the shape is part of the compared
// string and the single layer returns [T, D].
std::string row_out(const mx::array& out, int b, int T) {
  return bits(mx::reshape(mx::slice(out, {b, 0, 0}, {b + 1, T, kHidden}), {T, kHidden}));
}

// Runs the batched full-attention layer over rows holding `held` tokens, T new tokens each, and
// compares every row's output and record with the single layer's on a copy; "" when all agree.
std::string full_matches_single(const Model& m, const std::vector<int>& held, int T,
                                const KVPagingCtx* paging = nullptr) {
  RowCaches rows = full_rows(m, held);
  // Copied before either path runs, so both start from the same history. With separately built
  // rows, a mismatch could come from the setup.
  RowCaches single = rows;
  std::vector<mx::array> xs;
  for (size_t b = 0; b < held.size(); ++b) xs.push_back(hidden(T, 300 + static_cast<int>(b)));
  // The held counts also serve as offsets, since a row's next position is the number of tokens it
  // already has.
  const mx::array out =
      full_attn_batch(xs, rows, held, kFull, m.weights, kFullPrefix, m.config, paging);
  if (out.shape() != mx::Shape{static_cast<int>(held.size()), T, kHidden}) return "shape";
  for (size_t b = 0; b < held.size(); ++b) {
    const mx::array one =
        full_attn(xs[b], m.weights, kFullPrefix, m.config, single[b][kFull], held[b]);
    if (row_out(out, static_cast<int>(b), T) != bits(one)) return "row " + std::to_string(b);
    // The records are compared too, because a wrong cache beside a right output would only show at
    // the following call.
    if (cache_bits(rows[b]) != cache_bits(single[b])) return "record " + std::to_string(b);
  }
  return "";
}

std::string linear_matches_single(const Model& m, const std::vector<int>& held, int T) {
  RowCaches rows = linear_rows(m, held);
  RowCaches single = rows;
  std::vector<mx::array> xs;
  for (size_t b = 0; b < held.size(); ++b) xs.push_back(hidden(T, 400 + static_cast<int>(b)));
  const mx::array out = linear_attn_batch(xs, rows, kLinear, m.weights, kLinearPrefix, m.config);
  if (out.shape() != mx::Shape{static_cast<int>(held.size()), T, kHidden}) return "shape";
  for (size_t b = 0; b < held.size(); ++b) {
    const mx::array one =
        linear_attn(xs[b], m.weights, kLinearPrefix + ".linear_attn", m.config, single[b][kLinear]);
    if (row_out(out, static_cast<int>(b), T) != bits(one)) return "row " + std::to_string(b);
    if (cache_bits(rows[b]) != cache_bits(single[b])) return "record " + std::to_string(b);
    const LayerCache& c = rows[b][kLinear];
    // The comparison above would pass if both paths stored the same wrong shape, so the window and
    // the state are also held to fixed shapes.
    if (!c.conv_state || c.conv_state->shape() != mx::Shape{1, 3, 128}) return "window shape";
    if (!c.recurrent_state || c.recurrent_state->shape() != mx::Shape{1, 4, 16, 16} ||
        c.recurrent_state->dtype() != mx::float32) {
      return "state shape";
    }
  }
  return "";
}

// The text for no error is returned as an ordinary value, so a call that unexpectedly succeeds
// fails the comparison with the expected message.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// The pointers do not own the states; the shared pointers must stay alive until the batch call
// returns.
std::vector<ArchRowState*> raw(const std::vector<std::shared_ptr<ArchRowState>>& states) {
  std::vector<ArchRowState*> out;
  for (const auto& s : states) out.push_back(s.get());
  return out;
}

struct Rule {
  const char* name;
  // Returns an empty string when the rule holds, else a short description of what differed. The
  // lambdas wrap literals in std::string because the returns of one lambda must agree in type.
  std::function<std::string(const Model&)> run;
};

// The position in the table becomes the test's name, so a rule inserted in the middle renumbers
// those after it. The model is passed in when a rule runs, so building the table generates no
// checkpoint.
const Rule kRules[] = {
    {"full attention, one row: the single layer's bits, prefill and decode",
     [](const Model& m) {
       // A prefill on an empty cache, a decode step, and several tokens on top of a cache.
       for (auto [held, T] : {std::pair{0, 5}, {4, 1}, {6, 3}}) {
         std::string r = full_matches_single(m, {held}, T);
         if (!r.empty()) return r + " (held " + std::to_string(held) + ")";
       }
       return std::string();
     }},
    {"full attention decode, caches of 5 and 9: 4 zero positions, mask hides 5 to 8",
     [](const Model& m) {
       // Rows holding 4 and 8 tokens reach 5 and 9 with the new one, the lengths in the rule's
       // name.
       if (std::string r = full_matches_single(m, {4, 8}, 1); !r.empty()) return r;
       RowCaches rows = full_rows(m, {5, 9});
       std::vector<mx::array> pk, pv;
       const std::vector<mx::array> k{*rows[0][kFull].keys, *rows[1][kFull].keys};
       const std::vector<mx::array> v{*rows[0][kFull].values, *rows[1][kFull].values};
       // The row of 5 is padded to the longest length of 9, while the row of 9 already fits.
       pad_kv_rows(k, v, {5, 9}, 9, 2, 16, pk, pv);
       if (pk[0].shape() != mx::Shape{1, 2, 9, 16} || pk[0].dtype() != k[0].dtype())
         return std::string("padded shape");
       if (bits(mx::slice(pk[0], {0, 0, 5, 0}, {1, 2, 9, 16})) !=
               bits(mx::zeros({1, 2, 4, 16}, mx::float32)) ||
           bits(mx::slice(pv[0], {0, 0, 5, 0}, {1, 2, 9, 16})) !=
               bits(mx::zeros({1, 2, 4, 16}, mx::float32))) {
         return std::string("padding is not zeros");
       }
       // Comparing ids and not values shows that the longest row is passed through as the same
       // array, without a copy.
       if (pk[1].id() != k[1].id()) return std::string("the longest row was padded");
       // One flat list of rows by new tokens by keys, where 0 means visible. With one new token
       // and 9 keys, row 1 begins at index 9; row 0 sees keys 0 to 4 and not its padding at 5 to
       // 8.
       const std::vector<float> mask = ragged_mask_values({5, 9}, {4, 8}, 1, 9);
       for (int j = 0; j < 9; ++j) {
         if ((mask[j] == 0.0f) != (j < 5)) return "row 0 key " + std::to_string(j);
         if (mask[9 + j] != 0.0f) return "row 1 key " + std::to_string(j);
       }
       return std::string();
     }},
    {"full attention prefill, two rows of T = 3 on empty caches: nothing padded, causal",
     [](const Model& m) {
       if (std::string r = full_matches_single(m, {0, 0}, 3); !r.empty()) return r;
       const std::vector<float> mask = ragged_mask_values({3, 3}, {0, 0}, 3, 3);
       for (int b = 0; b < 2; ++b)
         for (int t = 0; t < 3; ++t)
           for (int j = 0; j < 3; ++j) {
             // The index is row, then new token, then key: row 1, token 2, key 0 lies at (1 * 3 +
             // 2) * 3 = 15. A token sees itself and the earlier ones.
             if ((mask[(b * 3 + t) * 3 + j] == 0.0f) != (j <= t)) return std::string("mask");
           }
       return std::string();
     }},
    {"full attention, rows of different histories, padding across key blocks of 256",
     [](const Model& m) {
       // After the step the lengths are 6, 11 and 4, then 5 and 300, 6 and 263, 9 and 279. In the
       // last three cases the longest row passes 256 keys while the short row is far below, so the
       // padding spans a block edge.
       for (auto [held, T] : {std::pair{std::vector<int>{2, 7, 0}, 4},
                              {std::vector<int>{4, 299}, 1},
                              {std::vector<int>{3, 260}, 3},
                              {std::vector<int>{0, 270}, 9}}) {
         if (std::string r = full_matches_single(m, held, T); !r.empty()) {
           return r + " (T " + std::to_string(T) + ")";
         }
       }
       return std::string();
     }},
    {"full attention: null context, null arena and a linear layer take the unpaged branch",
     [](const Model& m) {
       KVPagingCtx none;
       if (std::string r = full_matches_single(m, {3, 6}, 1, &none); !r.empty()) return r;
       KVPageArena arena(64, build_cache_type_map(m.config), "batch-test", 4);
       // Each token list is as long as its row will be after the step, 3 + 1 and 6 + 1, so it is
       // the layer's kind and not a short list that keeps the arena out.
       KVPagingCtx ctx{&arena, {1, 2}, {{1, 2, 3, 4}, {5, 6, 7, 8, 9, 10, 11}}};
       RowCaches rows = full_rows(m, {3, 6});
       std::vector<mx::array> xs{hidden(1, 1), hidden(1, 2)}, q, k, v, g;
       // Layer 1 is a linear-attention layer: the arena does not page it.
       collect_full_batch_rows(xs, rows, {3, 6}, kLinear, m.weights, kFullPrefix, m.config, &ctx, q,
                               k, v, g);
       // A page count of zero shows that nothing was stored, which equal output alone could not
       // prove.
       return arena.page_count() == 0 ? std::string() : std::string("arena was used");
     }},
    {"full attention paged: caches come back from the arena; short context or no entry keep "
     "their own",
     [](const Model& m) {
       KVPageArena arena(64, build_cache_type_map(m.config), "batch-test", 4);
       // Row 0 holds 3 + 1 tokens after the step, row 1 6 + 1; row 2 is not in the context and
       // row 1's token list is empty, so its entry yields nothing.
       KVPagingCtx ctx{&arena, {11, 12}, {{1, 2, 3, 4}, {}}};
       // Going through the arena must not change a bit, so the paged rows are held to the same
       // single-layer results as the unpaged ones.
       if (std::string r = full_matches_single(m, {3, 6, 2}, 1, &ctx); !r.empty()) return r;
       // Only row 0 has both an entry and tokens, hence a single page.
       if (arena.page_count() != 1) return "pages " + std::to_string(arena.page_count());
       RowCaches rows = full_rows(m, {3, 6, 2});
       // Seeds 300 to 302 repeat the inputs of the comparison above, so row 0 brings the same
       // values that are already stored under id 11.
       std::vector<mx::array> xs{hidden(1, 300), hidden(1, 301), hidden(1, 302)}, q, k, v, g;
       const std::optional<mx::array> own1 = rows[1][kFull].keys;
       collect_full_batch_rows(xs, rows, {3, 6, 2}, kFull, m.weights, kFullPrefix, m.config, &ctx,
                               q, k, v, g);
       const std::optional<KVPair> paged = arena.load(11, kFull);
       // The record and the keys handed on to attention must be one array, so the row goes on from
       // what the arena returned.
       if (!paged || rows[0][kFull].keys->id() != k[0].id())
         return std::string("row 0 not from the arena");
       if (bits(*rows[0][kFull].keys) != bits(paged->first)) return std::string("row 0 keys");
       // The rows without paging still append the new token to their own caches: 6 + 1 = 7 and 2 +
       // 1 = 3.
       if (k[1].shape(2) != 7 || k[2].shape(2) != 3) return std::string("rows 1 and 2 lengths");
       return std::string();
     }},
    {"linear attention, one row: the single layer's bits and records",
     [](const Model& m) {
       // The window holds 3 positions. One or two new tokens keep part of the old window, while
       // five or seven replace it whole, so both ways of updating it are covered.
       for (auto [held, T] : {std::pair{0, 5}, {0, 1}, {6, 1}, {5, 2}, {2, 7}}) {
         std::string r = linear_matches_single(m, {held}, T);
         if (!r.empty())
           return r + " (held " + std::to_string(held) + ", T " + std::to_string(T) + ")";
       }
       return std::string();
     }},
    {"linear attention, rows of different histories: order kept, each its own state, on the "
     "pool too",
     [](const Model& m) {
       // Fresh rows stand beside used ones, so a state handed to the wrong row changes the result.
       if (std::string r = linear_matches_single(m, {0, 5, 9, 1}, 1); !r.empty()) return r;
       if (std::string r = linear_matches_single(m, {3, 0}, 2); !r.empty()) return r;
       // Enough work that the rows' heads go to the pool, where one row alone runs inline.
       return linear_matches_single(m, {0, 3, 0, 1}, 260);
     }},
    {"linear attention: a missing norm weight fails after the kernel; windows all moved",
     [](const Model& m) {
       // The weight is removed from a copy, because the loaded model is shared with the other
       // rules.
       WeightMap w = m.weights;
       const std::string name = kLinearPrefix + ".linear_attn.norm.weight";
       w.erase(name);
       RowCaches rows = linear_rows(m, {0, 0});
       const std::string e = error_of([&] {
         linear_attn_batch({hidden(1, 1), hidden(1, 2)}, rows, kLinear, w, kLinearPrefix, m.config);
       });
       if (e != "weight missing: " + name) return e;
       if (!rows[0][kLinear].conv_state || !rows[1][kLinear].conv_state)
         return std::string("window");
       // The failure comes while row 0 is being finished: both windows have moved, but only row 0
       // has a new state. Records left half updated like this cannot be used for a retry.
       if (!rows[0][kLinear].recurrent_state || rows[1][kLinear].recurrent_state) {
         return std::string("states: row 0 should have its new one, row 1 none");
       }
       return std::string();
     }},
    {"a new row's 5-token prefill: L caches, offset 5, 5 ids, not reused, the single logits",
     [](const Model& m) {
       auto s = arch_new_row_state(kArch);
       const mx::array out =
           batch_forward({tokens({11, 200, 37, 383, 0})}, {s.get()}, m.weights, m.config);
       const Qwen35RowState& r = state_of(s);
       if (out.shape() != mx::Shape{1, kVocab}) return std::string("shape");
       if (r.caches.size() != kLayers || r.offset != 5 || r.token_ids.size() != 5 ||
           r.prefix_done) {
         return std::string("row state");
       }
       // Layer 0 is a linear layer and fills a window; layer 3 is a full-attention layer whose
       // keys have one position per token on axis 2.
       if (!r.caches[0].conv_state || !r.caches[3].keys || r.caches[3].keys->shape(2) != 5) {
         return std::string("caches");
       }
       arch_active_seq() = 9001;
       arch_reset_flag() = true;
       const mx::array one = forward(tokens({11, 200, 37, 383, 0}), m.weights, m.config);
       arch_active_seq() = 0;
       return max_diff(values(row_of(out, 0)), values(one)) <= 1e-4 ? std::string()
                                                                    : std::string("logits");
     }},
    {"a decode step of 3 rows: [3, V], each offset and id list one longer",
     [](const Model& m) {
       std::vector<std::shared_ptr<ArchRowState>> s;
       for (int n : {2, 5, 9}) {
         s.push_back(arch_new_row_state(kArch));
         // Parentheses matter here: they give n copies of 7, where braces would give the two
         // elements n and 7.
         std::vector<int> p(static_cast<size_t>(n), 7);
         batch_forward({tokens(p)}, {s.back().get()}, m.weights, m.config);
       }
       const mx::array out =
           batch_forward({tokens({1}), tokens({2}), tokens({3})}, raw(s), m.weights, m.config);
       if (out.shape() != mx::Shape{3, kVocab}) return std::string("shape");
       // The prompts of 2, 5 and 9 tokens, plus the one just fed.
       const int want[] = {3, 6, 10};
       for (int b = 0; b < 3; ++b) {
         const Qwen35RowState& r = state_of(s[b]);
         if (r.offset != want[b] || static_cast<int>(r.token_ids.size()) != want[b])
           return "row " + std::to_string(b);
         if (r.token_ids.back() != b + 1) return "last id of row " + std::to_string(b);
       }
       return std::string();
     }},
    {"int64 ids give the int32 bits",
     [](const Model& m) {
       auto a = arch_new_row_state(kArch), b = arch_new_row_state(kArch);
       const std::vector<int64_t> wide{11, 200, 37};
       const mx::array x = batch_forward({tokens({11, 200, 37})}, {a.get()}, m.weights, m.config);
       const mx::array y =
           batch_forward({mx::array(wide, {3}, mx::int64)}, {b.get()}, m.weights, m.config);
       if (bits(x) != bits(y)) return std::string("prefill");
       // The row state keeps int32 ids whatever type came in, since append_tokens converts them.
       if (state_of(b).token_ids != std::vector<int32_t>{11, 200, 37}) return std::string("ids");
       const std::vector<int64_t> one{5};
       const mx::array x1 = batch_forward({tokens({5})}, {a.get()}, m.weights, m.config);
       const mx::array y1 =
           batch_forward({mx::array(one, {1}, mx::int64)}, {b.get()}, m.weights, m.config);
       return bits(x1) == bits(y1) ? std::string() : std::string("decode");
     }},
    {"a missing final norm: its text; the rows keep no caches, ids grown, offsets as before",
     [](const Model& m) {
       auto s = arch_new_row_state(kArch);
       batch_forward({tokens({1, 2})}, {s.get()}, m.weights, m.config);
       WeightMap w = m.weights;
       w.erase("language_model.model.norm.weight");
       const std::string e =
           error_of([&] { batch_forward({tokens({3})}, {s.get()}, w, m.config); });
       if (e != "weight missing: language_model.model.norm.weight") return e;
       const Qwen35RowState& r = state_of(s);
       // The ids are appended and the caches moved out before the stack runs, while the offset is
       // written back only after it succeeds. So the failed call leaves 2 + 1 = 3 ids and no
       // caches, but still the offset 2.
       if (!r.caches.empty() || r.offset != 2 || r.token_ids.size() != 3)
         return std::string("row state");
       return std::string();
     }},
    {"a row with a cache vector of the wrong length starts from empty records",
     [](const Model& m) {
       auto a = arch_new_row_state(kArch), b = arch_new_row_state(kArch);
       state_of(b).caches.resize(2);
       // Ones in the stale record would alter the logits if the forward kept it, so equal bits
       // prove that it was discarded.
       state_of(b).caches[0].conv_state = mx::ones({1, 3, 128});
       const mx::array x = batch_forward({tokens({4, 8})}, {a.get()}, m.weights, m.config);
       const mx::array y = batch_forward({tokens({4, 8})}, {b.get()}, m.weights, m.config);
       return bits(x) == bits(y) && state_of(b).caches.size() == kLayers ? std::string()
                                                                         : std::string("differs");
     }},
    {"the batched path leaves the single-sequence hooks alone and splices no image rows",
     [](const Model& m) {
       auto a = arch_new_row_state(kArch), b = arch_new_row_state(kArch);
       const std::string plain =
           bits(batch_forward({tokens({3, 1, 4})}, {a.get()}, m.weights, m.config));
       VisionSplice splice;
       splice.rows = mx::ones({1, kHidden});
       splice.positions = {1};
       // The global points at a local, so it is set back to null right after the call.
       g_vision_fwd = &splice;
       arch_all_logits_flag() = true;
       arch_draft_exit_layer() = 1;
       arch_probe() = ArchProbeState{};
       arch_probe().armed = true;
       arch_probe().record_states = true;
       arch_probe().capture_linear = true;
       arch_probe().zero_mask = {true, true, true, true};
       const mx::array out = batch_forward({tokens({3, 1, 4})}, {b.get()}, m.weights, m.config);
       g_vision_fwd = nullptr;
       // Read before the globals are restored below: the flags must still have the values set
       // above, and the probe must have captured nothing although it was armed.
       const bool hooks = arch_all_logits_flag() && arch_draft_exit_layer() == 1 &&
                          arch_probe().states.empty() && arch_probe().o_inputs.empty() &&
                          arch_probe().attn_inputs.empty() && !arch_probe().finished;
       arch_all_logits_flag() = false;
       arch_draft_exit_layer() = -1;
       arch_probe() = ArchProbeState{};
       if (!hooks) return std::string("a hook was read or consumed");
       return bits(out) == plain ? std::string() : std::string("logits changed");
     }},
    {"in training mode the batched recurrence runs each row's array-operation form",
     [](const Model& m) {
       arch_train_moe_flag() = true;
       // The result is kept in a variable so that the training flag is cleared before the function
       // returns; left set, it would change the rules after this one.
       const std::string r = linear_matches_single(m, {0, 4}, 3);
       arch_train_moe_flag() = false;
       return r;
     }},
    {"a single sequence moves into a row, steps beside another and comes back: every call the "
     "single forward's bits",
     [](const Model& m) {
       const std::vector<int> prompt{11, 200, 37, 383, 0};
       // Runs on whichever sequence is active, so the order of these calls is part of the test.
       auto single = [&](const std::vector<int>& ids) {
         return bits(forward(tokens(ids), m.weights, m.config));
       };
       arch_active_seq() = 9100;
       arch_reset_flag() = true;
       std::vector<std::string> want{single(prompt)};
       // The reference run stays with the single forward throughout: the prompt and the tokens 5
       // to 10, seven calls.
       for (int t = 5; t <= 10; ++t) want.push_back(single({t}));
       arch_active_seq() = 9101;
       arch_reset_flag() = true;
       // A braced list is evaluated from left to right, which the three calls rely on because each
       // one advances the same sequence.
       std::vector<std::string> got{single(prompt), single({5}), single({6})};
       auto row = arch_new_row_state(kArch), other = arch_new_row_state(kArch);
       batch_forward({tokens({1, 2, 3})}, {other.get()}, m.weights, m.config);
       std::string fault;
       if (!row->take_single_sequence({11, 200, 37, 383, 0, 5, 6})) fault = "not taken";
       // The records must have one owner; left behind, they could be advanced a second time by the
       // single forward.
       if (!active_seq_state().caches.empty() || active_seq_state().offset != 0) {
         fault = "the single state kept its records";
       }
       const Qwen35RowState& r = state_of(row);
       // Five prompt tokens and two decoded ones. The offset comes from the single state and the
       // ids from the argument, so the two have to agree.
       if (r.offset != 7 || r.caches.size() != kLayers || !r.prefix_done ||
           r.token_ids.size() != 7) {
         fault = "row state";
       }
       // The other row is fed token 4 each time merely to keep the batch at two rows; its logits
       // are not compared.
       for (int t : {7, 8}) {
         const mx::array out = batch_forward({tokens({t}), tokens({4})}, {row.get(), other.get()},
                                             m.weights, m.config);
         got.push_back(bits(row_of(out, 0)));
       }
       row->give_single_sequence();
       // Two batched steps took the offset from 7 to 9, and it goes back together with the caches.
       if (!r.caches.empty() || active_seq_state().offset != 9) fault = "given back";
       // The reset flag is not set again, so these calls continue from the records just returned.
       for (int t : {9, 10}) got.push_back(single({t}));
       arch_active_seq() = 0;
       for (size_t i = 0; fault.empty() && i < want.size(); ++i) {
         if (i >= got.size() || got[i] != want[i]) fault = "call " + std::to_string(i);
       }
       return fault;
     }},
    {"the factory: a fresh state with a new id, telemetry empty, tier none",
     [](const Model&) {
       auto a = arch_new_row_state(kArch), b = arch_new_row_state(kArch);
       const Qwen35RowState& r = state_of(a);
       if (!r.caches.empty() || r.offset != 0 || !r.token_ids.empty() || r.prefix_done)
         return std::string("fields");
       if (r.telemetry.filled || r.telemetry.tier != "none") return std::string("telemetry");
       // Ids come from one process-wide counter, so two states made in a row get neighbouring
       // numbers as long as nothing else makes one in between.
       if (r.seq_id == 0 || state_of(b).seq_id != r.seq_id + 1) return std::string("ids");
       return arch_batch_fn(kArch) != nullptr ? std::string() : std::string("not registered");
     }},
};

class Qwen35BatchRules : public Qwen35Batch, public ::testing::WithParamInterface<Rule> {};

// gtest finds this overload by the argument's type and prints the rule's sentence in a failure
// instead of the object's bytes.
void PrintTo(const Rule& r, std::ostream* os) { *os << r.name; }

TEST_P(Qwen35BatchRules, Holds) { EXPECT_EQ(GetParam().run(model("f32")), ""); }

INSTANTIATE_TEST_SUITE_P(Layers, Qwen35BatchRules, ::testing::ValuesIn(kRules),
                         [](const ::testing::TestParamInfo<Rule>& p) {
                           // The rule names are full sentences, which gtest does not accept as
                           // test names, so the index is used.
                           return "rule" + std::to_string(p.index);
                         });

// The first row state of a process gets id 1 and the next 2: checked in a fresh run of this
// program that makes nothing else first.
TEST(Qwen35BatchSeqIds, FirstRowStateOfAProcessIsOneThenTwo) {
  // The child process takes this branch and returns; without it the child would start another copy
  // of itself, and so on.
  if (std::getenv("QETA_BATCH_SEQ_CHILD") != nullptr) {
    auto a = arch_new_row_state(kArch), b = arch_new_row_state(kArch);
    EXPECT_EQ(state_of(a).seq_id, 1u);
    EXPECT_EQ(state_of(b).seq_id, 2u);
    return;
  }
  // Resolved in this process, because inside the shell the same path would name the shell's own
  // program.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  int status = 0;
  const std::string out = testkit::run_shell(
      "QETA_BATCH_SEQ_CHILD=1 " + testkit::shell_quote(self.string()) +
          " --gtest_filter=Qwen35BatchSeqIds.FirstRowStateOfAProcessIsOneThenTwo",
      &status);
  EXPECT_EQ(status, 0) << out;
  // The exit status is also zero when the filter matches no test, so the summary line is needed to
  // show that the child really ran one.
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

// With QETA_GDN_OPS the CPU recurrence of a batch is each row's array-operation form, as the
// single layer's is: checked in a run of this program with the switch set (read once).
TEST(Qwen35BatchGdnOps, TheSwitchKeepsRowsEqualToTheSingleLayer) {
  // A plain test without the fixture, so it has to check for torch itself before it asks for a
  // model.
  if (!have_torch()) GTEST_SKIP() << "/usr/bin/python3 with numpy and torch not found";
  // Only the presence of the variable is tested. It is set for a child because the switch is read
  // once, so setting it here could come too late.
  if (std::getenv("QETA_GDN_OPS") != nullptr) {
    EXPECT_EQ(linear_matches_single(model("f32"), {0, 5, 2}, 1), "");
    EXPECT_EQ(linear_matches_single(model("f32"), {3, 0}, 4), "");
    return;
  }
  const fs::path self = fs::read_symlink("/proc/self/exe");
  int status = 0;
  const std::string out = testkit::run_shell(
      "QETA_GDN_OPS= " + testkit::shell_quote(self.string()) +
          " --gtest_filter=Qwen35BatchGdnOps.TheSwitchKeepsRowsEqualToTheSingleLayer",
      &status);
  EXPECT_EQ(status, 0) << out;
  // A skipped child would also exit with zero, but its summary would not report one passed test.
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

}  // namespace
}  // namespace quon::qwen35
