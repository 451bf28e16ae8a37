// The hybrid mixture-of-experts forward over the tiny checkpoints of
// make_qwen35_checkpoint.py: against the float64 transcription's logits and greedy ids, the
// expert-sorted and unsorted plans and the per-slot form against each other, and the rules of
// the layer loop, the router and the expert products, one table row each.
#include "win-tarvo-server/arch/qwen35/forward.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <sstream>

#include "win-tarvo-server/arch/qwen35/embed.h"
#include "win-tarvo-server/arch/qwen35/qlinear.h"
#include "win-tarvo-server/arch/qwen35/seq_state.h"
#include "win-tarvo-server/arch/qwen35moe/experts.h"
#include "win-tarvo-server/arch/qwen35moe/forward.h"
#include "win-tarvo-server/arch/qwen35moe/testdata/moe_test_util.h"
#include "win-tarvo-server/arch/qwen35moe/weight_check.h"
#include "win-tarvo-server/generate/arch_flags.h"
#include "win-tarvo-server/generate/arch_registry.h"

namespace quon::qwen35moe {
namespace {

using namespace test;  // NOLINT: the shared test helpers

const std::string kL = "language_model.model.layers.";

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

// The first of equal maxima wins; an empty vector gives 0.
int argmax(const std::vector<double>& v) {
  return static_cast<int>(std::max_element(v.begin(), v.end()) - v.begin());
}

// The flag makes this forward start a new sequence. Later forward calls that leave it alone carry
// on from the caches and the offset this one leaves behind.
mx::array run_cold(const Model& m, const std::vector<int>& ids) {
  arch_reset_flag() = true;
  return forward(tokens(ids), m.weights, m.config);
}

// Rows of a fixed pseudo-random normalised input [n, kHidden].
mx::array inputs(int n, uint32_t seed) {
  std::vector<float> v(static_cast<size_t>(n) * kHidden);
  for (float& x : v) {
    // Unsigned arithmetic wraps modulo 2^32, so a seed gives the same rows on every platform.
    seed = seed * 1664525u + 1013904223u;
    // The shift leaves 24 bits, which a float holds exactly. Divided by 2^24 they lie in [0, 1),
    // and so the value in [-1, 1): a shifted seed of 2^23 gives 0.5 * 2 - 1 = 0.
    x = static_cast<float>(seed >> 8) / static_cast<float>(1u << 24) * 2.0f - 1.0f;
  }
  const mx::array x(v.data(), {n, kHidden}, mx::float32);
  // Normalised without a weight, since the expert block expects input that has been through a
  // norm.
  return mx::fast::rms_norm(x, std::nullopt, 1e-6f);
}

// Row r of a route, as the route of that token alone.
MoeRoute row_of(const MoeRoute& r, int row) {
  // Slices keep the row axis, so the result is a proper [1, k] route and not a vector.
  MoeRoute one;
  one.indices = mx::slice(r.indices, {row, 0}, {row + 1, r.top_k});
  one.weights = mx::slice(r.weights, {row, 0}, {row + 1, r.top_k});
  one.tokens = 1;
  one.top_k = r.top_k;
  return one;
}

// These hooks are shared by the whole process. Clearing them before and after a test keeps a
// pending exit, an armed probe or another active sequence from reaching the next one.
void reset_hooks() {
  arch_active_seq() = 0;
  arch_reset_flag() = true;
  arch_all_logits_flag() = false;
  arch_draft_exit_layer() = -1;
  arch_probe() = ArchProbeState{};
}

// Only the variable's presence counts, not its value.
bool child() { return std::getenv("QETA_TEST_MOE_CHILD") != nullptr; }

class Qwen35Moe : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves SetUp before the hooks are reset; TearDown still resets them.
    if (!have_numpy()) GTEST_SKIP() << "/usr/bin/python3 with numpy not found";
    reset_hooks();
  }
  void TearDown() override { reset_hooks(); }
};

class Qwen35MoeVariant : public Qwen35Moe, public ::testing::WithParamInterface<const char*> {};

// The 9-token prefill and 4 decode steps within 1e-4 (f32) or 0.1 (bf16) of the float64
// transcription, and its 16 greedy ids exactly. "" when all of it holds.
std::string transcription_misses(const Model& m) {
  // Numeric misses are gathered, so that one failure shows every step that is off. A wrong run or
  // a wrong logits shape returns at once, because the comparisons after it would mean nothing.
  std::ostringstream miss;
  const double tol = m.expected["dtype"].str == "bf16" ? 0.1 : 1e-4;
  const std::vector<int> decode = ints(m.expected["decode"]);
  const json::Value& want = m.expected["logits"];
  // One row of logits for the prefill and one for each decode step: 4 steps need 5 rows.
  if (want.arr.size() != decode.size() + 1) return "expected.json holds another run";
  mx::array logits = run_cold(m, ints(m.expected["prompt"]));
  if (logits.shape() != mx::Shape{kVocab}) return "logits shape";
  double gap = max_diff(values(logits), numbers(want[0]));
  if (gap > tol) miss << "prefill off by " << gap << "\n";
  for (size_t s = 0; s < decode.size(); ++s) {
    // Feeds the recorded token and not this run's own argmax, so a miss in one step does not
    // change the input of the next. Row 0 belongs to the prefill, hence s + 1.
    logits = forward(tokens({decode[s]}), m.weights, m.config);
    gap = max_diff(values(logits), numbers(want[s + 1]));
    if (gap > tol) miss << "decode step " << s << " off by " << gap << "\n";
  }
  // Has to be checked before the greedy run below, which starts a new sequence. With 4 decode
  // steps the offset is 9 + 4 = 13.
  if (qwen35::active_seq_state().offset != 9 + static_cast<int>(decode.size())) miss << "offset\n";
  std::vector<int> got;
  logits = run_cold(m, ints(m.expected["greedy_prompt"]));
  // Unlike the decode steps, each id chosen here is the next input, so one wrong id changes all
  // that follow. 16 ids take the prefill and 15 further calls; the last id is not fed back.
  for (int n = 0; n < 16; ++n) {
    got.push_back(argmax(values(logits)));
    if (n < 15) logits = forward(tokens({got.back()}), m.weights, m.config);
  }
  if (got != ints(m.expected["greedy"])) {
    miss << "greedy ids differ (margin " << m.expected["greedy_margin"].num << ")\n";
  }
  return miss.str();
}

// Every stacked variant on the resident experts; the load-time check passes each.
TEST_P(Qwen35MoeVariant, MatchesTheTranscription) {
  if (!have_torch()) GTEST_SKIP() << "/usr/bin/python3 with numpy and torch not found";
  const Model& m = model(GetParam(), true);
  EXPECT_NO_THROW(check_weights(m.weights, m.config));
  EXPECT_EQ(transcription_misses(m), "");
}

// Experts stored one tensor per expert are read only by expert streaming, which needs a GPU
// device: a child says there is one, with QETA_MOE_STREAM set, and the streamed forward of
// that variant meets the transcription too.
TEST_F(Qwen35Moe, PerExpertTensorsThroughStreamingMatchTheTranscription) {
  if (!have_torch()) GTEST_SKIP() << "/usr/bin/python3 with numpy and torch not found";
  model("moe_per_expert", true);
  // The trace switch is read once per process, so the variables have to be in place before a
  // process starts.
  const ChildRun r = run_child("Qwen35MoeChild.StreamedTranscription",
                               {"QETA_MOE_STREAM=1", "QETA_FWD_TRACE=1"}, "child-per-expert");
  // Stops here on a failed child, since its output would say little about the checks below.
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("TRANSCRIPTION ok"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("moe_stream=1"), std::string::npos);
  // Without this check the test could pass on experts read some other way. Layer 3 is the last of
  // four, so its line shows that streaming went on to the end of the loop.
  EXPECT_NE(r.err.find("[stream-trace] layer=3 "), std::string::npos) << "not streamed";
}

INSTANTIATE_TEST_SUITE_P(Variants, Qwen35MoeVariant,
                         ::testing::Values("moe_f32", "moe_nobias", "moe_bf16_q4"),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                           return std::string(p.param);
                         });

// 63 (token, slot) pairs take the unsorted plan and 64 the sorted one; both give, within
// rounding, what each token gives alone, and so does the per-slot form.
TEST_F(Qwen35Moe, SortedAndUnsortedPlansAgree) {
  const Model& m = model("moe_f32");
  const std::string prefix = kL + "1.mlp";
  struct Case {
    int n, k;
    bool sorted;
  };
  // 21 * 3 = 63 and 32 * 2 = 64 sit on either side of the threshold in moe_sort_plan.
  for (const Case c : {Case{21, 3, false}, Case{32, 2, true}}) {
    SCOPED_TRACE(std::to_string(c.n) + " tokens, k = " + std::to_string(c.k));
    // A copy, because k is changed while the model stays as it is for other tests.
    ModelConfig config = m.config;
    config.num_experts_per_tok = c.k;
    const mx::array x = inputs(c.n, 7u + static_cast<uint32_t>(c.k));
    const MoeRoute route = moe_route(x, m.weights, prefix, config);
    const mx::array xe = mx::expand_dims(mx::expand_dims(x, -2), -2);
    const MoeSortPlan plan = moe_sort_plan(xe, route.indices, c.n, c.k);
    EXPECT_EQ(plan.sorted, c.sorted);
    EXPECT_EQ(plan.inverse_order.has_value(), c.sorted);
    const std::vector<double> all =
        values(moe_gather(x, m.weights, prefix, config, route, std::nullopt, 1));
    std::vector<double> alone;
    // A single token has at most 3 pairs and so takes the unsorted plan. In the 64-pair case this
    // loop therefore compares the sorted plan with the unsorted one.
    for (int r = 0; r < c.n; ++r) {
      const mx::array xr = mx::slice(x, {r, 0}, {r + 1, kHidden});
      const std::vector<double> v =
          values(moe_gather(xr, m.weights, prefix, config, row_of(route, r), std::nullopt, 1));
      alone.insert(alone.end(), v.begin(), v.end());
    }
    EXPECT_LE(max_diff(all, alone), 1e-5);
    EXPECT_LE(max_diff(all, values(moe_switch(x, m.weights, prefix, config, route))), 1e-5);
  }
}

// The sorted plan's own arrays: rows in ascending expert order, and the inverse permutation
// back to (token, slot) order.
TEST_F(Qwen35Moe, TheSortPlanOrdersPairsByExpert) {
  std::vector<uint32_t> ids(64);
  // Runs 3, 0, 5, 2, 7, 4, 1, 6 and repeats: each of the 8 ids comes up 8 times, out of order, so
  // the sort has to move rows and to cope with ties.
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<uint32_t>((i * 5 + 3) % 8);
  const mx::array expert_ids(ids.data(), {32, 2}, mx::uint32);
  const mx::array x = mx::expand_dims(mx::expand_dims(inputs(32, 3), -2), -2);
  const MoeSortPlan plan = moe_sort_plan(x, expert_ids, 32, 2);
  ASSERT_TRUE(plan.sorted);
  const std::vector<double> experts = values(plan.experts);
  ASSERT_EQ(experts.size(), 64u);
  EXPECT_TRUE(std::is_sorted(experts.begin(), experts.end()));
  // One row per pair: each of the 32 tokens appears twice, once for each of its experts.
  EXPECT_EQ(plan.rows.shape(), (mx::Shape{64, 1, kHidden}));
  // Unsorting the sorted ids gives the ids handed in.
  const mx::array back =
      moe_unsort(mx::reshape(mx::astype(plan.experts, mx::float32), {64, 1, 1}), plan, 32, 2);
  // The ids went in as outputs of width 1, so back is [32, 2, 1] and loses its last axis here.
  // Small integers survive the trip through float32 exactly.
  EXPECT_EQ(values(mx::reshape(back, {32, 2})), values(expert_ids));
}

// The table of the loop's, the router's and the products' rules. Each row returns what it saw;
// "" is a pass.
struct Row {
  const char* name;
  std::function<std::string()> run;
};

// Five tokens, which is why the rows below expect S=5 and an offset of 5.
const std::vector<int> kIds = {11, 200, 37, 383, 0};

// A child run of one of the Qwen35MoeChild tests below.
ChildRun child_run(const std::string& test, const std::vector<std::string>& env,
                   const std::string& tag) {
  return run_child("Qwen35MoeChild." + test, env, "child-" + tag);
}

// "min max raw": the smallest and largest sum of a token's weights, and the largest distance of
// a weight from its expert's raw probability.
std::string route_sums(const std::string& denom, const std::string& tag) {
  std::vector<std::string> env;
  // An empty denom leaves the variable unset, which is a different case from setting it to
  // nothing.
  if (!denom.empty()) env.push_back("QETA_MOE_DENOM_K=" + denom);
  const ChildRun r = child_run("RouteWeights", env, tag);
  if (r.status != 0) return "child failed: " + r.err + r.out;
  const size_t at = r.out.find("SUMS ");
  // Takes what follows "SUMS " (5 characters) up to the end of the line; when the mark is missing,
  // the whole output comes back as the failure text.
  return at == std::string::npos ? "no SUMS in " + r.out
                                 : r.out.substr(at + 5, r.out.find('\n', at) - at - 5);
}

std::string check_sums(const std::string& got, bool sum_one, bool raw) {
  double lo = 0, hi = 0, dist = 0;
  // A text without three numbers, such as a child's error, is handed back as it is and so becomes
  // the row's failure message.
  if (std::sscanf(got.c_str(), "%lf %lf %lf", &lo, &hi, &dist) != 3) return got;
  // The smallest and the largest sum are both held to 1, so each token in between is covered as
  // well.
  if (sum_one && (std::fabs(lo - 1) > 1e-6 || std::fabs(hi - 1) > 1e-6)) return "sums " + got;
  // Needs the largest sum at or below 0.999, so a result that is merely rounded off 1 does not
  // pass as a wider denominator.
  if (!sum_one && hi > 1 - 1e-3) return "a sum reaches 1: " + got;
  if (raw && dist > 1e-6) return "not the raw probabilities: " + got;
  // The weights have to differ clearly from the raw probabilities somewhere, or a router that
  // skipped the renormalising could pass the rows that ask for it.
  if (!raw && dist < 1e-3) return "the raw probabilities: " + got;
  return "";
}

std::string trace_of(const std::vector<std::string>& env, const std::string& tag) {
  const ChildRun r = child_run("Trace", env, tag);
  if (r.status != 0) return "child failed: " + r.err + r.out;
  std::string lines;
  std::istringstream in(r.err);
  for (std::string line; std::getline(in, line);) {
    // rfind with position 0 matches at the start of the line or not at all. Trace lines pass, and
    // so do the "--exit0--" and "--probe--" marks the child writes between its calls; other output
    // on standard error is dropped.
    if (line.rfind("[fwd-trace] ", 0) != 0 && line.rfind("--", 0) != 0) continue;
    // The milliseconds vary: "EVAL 12 ms" reads "EVAL # ms".
    const size_t at = line.find(" EVAL ");
    if (at != std::string::npos) {
      const size_t end = line.find(" ms", at + 6);
      // at + 6 is the first character after " EVAL ". The number is replaced only if there is at
      // least one character before " ms" and all of them are digits; a malformed line stays as it
      // is and fails the comparison.
      if (end != std::string::npos && line.find_first_not_of("0123456789", at + 6) == end &&
          end > at + 6) {
        line = line.substr(0, at + 6) + "#" + line.substr(end);
      }
    }
    lines += line + "\n";
  }
  return lines;
}

// The START and EVAL lines of layers 0 to 3, but for `skipped`.
std::string layer_lines(int skipped) {
  std::string s;
  for (int i = 0; i < kLayers; ++i) {
    // -1 matches no layer and gives all four pairs of lines; 3 leaves out the last pair.
    if (i == skipped) continue;
    s += "[fwd-trace] layer " + std::to_string(i) + " START\n[fwd-trace] layer " +
         std::to_string(i) + " EVAL # ms\n";
  }
  return s;
}

std::string missing_after(const std::string& name) {
  const Model& m = model("moe_f32");
  // The tensor is erased from a copy, so the shared model keeps it for the other rows.
  WeightMap w = m.weights;
  w.erase(name);
  arch_reset_flag() = true;
  const std::string e = error_of([&] { forward(tokens(kIds), w, m.config); });
  // The message has to match exactly, name included. A different message is returned and shown,
  // but an empty one would read as a pass.
  return e == "weight missing: " + name ? "" : e;
}

const Row kRows[] = {
    {"QETA_MOE_DENOM_K unset: each token's weights sum to 1",
     [] { return check_sums(route_sums("", "denom-unset"), true, false); }},
    {"QETA_MOE_DENOM_K at or below k: still renormalised to 1",
     [] { return check_sums(route_sums("2", "denom-2"), true, false); }},
    {"QETA_MOE_DENOM_K above k: the weights sum to less than 1",
     [] { return check_sums(route_sums("5", "denom-5"), false, false); }},
    {"QETA_MOE_DENOM_K at or above E: the raw probabilities",
     [] { return check_sums(route_sums("8", "denom-8"), false, true); }},
    {"infer_group_bits: 2048, 192, 32 -> 3 bits in groups of 64",
     []() -> std::string {
       // 2048 / 32 scales gives groups of 64, and 192 words of 32 bits over 2048 features give 3
       // bits.
       return qwen35::infer_group_bits(2048, 192, 32) == std::pair<int32_t, int32_t>{64, 3} ? ""
                                                                                            : "no";
     }},
    {"infer_group_bits: 100, 10, 3 -> groups of 33, 3 bits",
     []() -> std::string {
       // Both divisions leave a remainder that is dropped: 100 / 3 gives 33, and 10 * 32 / 100
       // gives 3.
       return qwen35::infer_group_bits(100, 10, 3) == std::pair<int32_t, int32_t>{33, 3} ? ""
                                                                                         : "no";
     }},
    {"infer_group_bits: 2048, 256, 128 -> 1 bit in groups of 64",
     []() -> std::string {
       // Dividing as in the two rows above would give 16 and 4 (2048 / 128 and 256 * 32 / 2048),
       // so this row holds the function to an answer that plain division does not produce.
       return qwen35::infer_group_bits(2048, 256, 128) == std::pair<int32_t, int32_t>{64, 1} ? ""
                                                                                             : "no";
     }},
    {"QETA_FWD_TRACE empty: the ENTER, START and EVAL lines; exit 0 runs no layer; a probed "
     "skip writes no line",
     []() -> std::string {
       // Three calls in the order the Trace child makes them: a full run, the exit at layer 0 with
       // its ENTER line alone, and the probed run without the lines of layer 3. The ENTER line is
       // written before the loop, so neither an exit nor a skip removes it.
       const std::string want =
           "[fwd-trace] ENTER forward: S=5 layers=4 moe_stream=0 calib_cpu=1\n" + layer_lines(-1) +
           "--exit0--\n" + "[fwd-trace] ENTER forward: S=1 layers=4 moe_stream=0 calib_cpu=1\n" +
           "--probe--\n" + "[fwd-trace] ENTER forward: S=5 layers=4 moe_stream=0 calib_cpu=1\n" +
           layer_lines(3);
       const std::string got = trace_of({"QETA_FWD_TRACE="}, "trace-empty");
       return got == want ? "" : got;
     }},
    {"QETA_FWD_TRACE unset: no trace line",
     []() -> std::string {
       const std::string got = trace_of({}, "trace-unset");
       // The child's own marks pass the filter even without tracing, so this also proves that the
       // child got through all its calls.
       return got == "--exit0--\n--probe--\n" ? "" : got;
     }},
    {"QETA_MOE_STREAM without a GPU: no streaming, the resident logits bit for bit",
     []() -> std::string {
       // The settings differ by environment, so each run is a process of its own, and the logits
       // are compared through the hash line both print.
       const ChildRun plain = child_run("Trace", {}, "stream-off");
       const ChildRun streamed =
           child_run("Trace", {"QETA_MOE_STREAM=1", "QETA_FWD_TRACE=1"}, "stream-on");
       if (plain.status != 0 || streamed.status != 0) return "child failed: " + streamed.err;
       // The setting has to be seen as on while no stream line appears below; otherwise the row
       // would pass just because the variable never arrived.
       if (streamed.err.find("moe_stream=1 calib_cpu=1") == std::string::npos) return streamed.err;
       if (streamed.err.find("[stream-trace]") != std::string::npos) return "streamed";
       const auto logits = [](const std::string& out) {
         const size_t at = out.find("LOGITS ");
         return at == std::string::npos ? out : out.substr(at, out.find('\n', at) - at);
       };
       return logits(plain.out) == logits(streamed.out) ? "" : "logits differ";
     }},
    {"exit layer 0: logits of the embedded tokens, offset advanced, request consumed",
     []() -> std::string {
       const Model& m = model("moe_f32");
       arch_reset_flag() = true;
       arch_draft_exit_layer() = 0;
       const mx::array got = forward(tokens(kIds), m.weights, m.config);
       // Read right after the call: a request left standing would cut short the next forward too.
       if (arch_draft_exit_layer() != -1) return "request not consumed";
       const qwen35::SeqState& s = qwen35::active_seq_state();
       if (s.offset != 5) return "offset " + std::to_string(s.offset);
       // Covers both kinds of layer: convolution or recurrent state for linear attention, keys for
       // full attention.
       for (const qwen35::LayerCache& c : s.caches) {
         if (c.conv_state || c.recurrent_state || c.keys) return "a layer ran";
       }
       // The expected logits come from the embedding and the output stage alone, with the same
       // count of 5 tokens, and so never pass through the layer loop.
       const mx::array want = qwen35::forward_logits(
           qwen35::embed_lookup(tokens(kIds), m.weights, m.config), m.weights, m.config, 5);
       // Bit for bit and not within a tolerance, because both sides run the same operations on the
       // same input.
       if (bits(got) != bits(want)) return "not the embedded tokens' logits";
       forward(tokens({5}), m.weights, m.config);
       // s refers to the live state, so it shows what the second call did. Keys in layer 3, the
       // last one, mean that the loop ran to its end.
       return s.caches[3].keys ? "" : "the next call did not run every layer";
     }},
    {"a probed skip of layer 3 leaves its cache untouched",
     []() -> std::string {
       const Model& m = model("moe_f32");
       arch_reset_flag() = true;
       arch_probe().armed = true;
       // One entry per layer; only layer 3 is to be skipped.
       arch_probe().zero_mask = {false, false, false, true};
       forward(tokens(kIds), m.weights, m.config);
       arch_probe() = ArchProbeState{};
       const qwen35::SeqState& s = qwen35::active_seq_state();
       if (s.caches[3].keys || s.caches[3].values) return "layer 3 ran";
       // Keeps the row from passing when the probe stopped the whole loop and not just layer 3.
       if (!s.caches[2].recurrent_state) return "layer 2 did not run";
       // A skipped layer does not hold the offset back: it still moves by all 5 tokens.
       return s.offset == 5 ? "" : "offset " + std::to_string(s.offset);
     }},
    {"a missing input norm", [] { return missing_after(kL + "2.input_layernorm.weight"); }},
    {"a missing router", [] { return missing_after(kL + "1.mlp.gate.weight"); }},
    {"missing expert scales", [] { return missing_after(kL + "0.mlp.switch_mlp.up_proj.scales"); }},
    {"a missing shared expert gate",
     [] { return missing_after(kL + "3.mlp.shared_expert_gate.weight"); }},
    {"the per-slot form needs every biases tensor",
     []() -> std::string {
       const Model& m = model("moe_nobias");
       const std::string prefix = kL + "0.mlp";
       const mx::array x = inputs(3, 1);
       const MoeRoute route = moe_route(x, m.weights, prefix, m.config);
       // gate_proj.biases is the first biases tensor in the order moe_switch looks them up, so it
       // is the one the message names, though this checkpoint lacks the others as well.
       const std::string e = error_of([&] { moe_switch(x, m.weights, prefix, m.config, route); });
       return e == "weight missing: " + prefix + ".switch_mlp.gate_proj.biases" ? "" : e;
     }},
    {"streamed experts without down_proj.scales: the CRASH line, then the range error",
     []() -> std::string {
       const Model& m = model("moe_f32");
       const std::string prefix = kL + "0.mlp";
       const mx::array x = inputs(3, 2);
       const MoeRoute route = moe_route(x, m.weights, prefix, m.config);
       StreamedExperts streamed;
       // The stacks below hold all experts in their original order, so here the local ids equal
       // the global ones.
       streamed.local_indices = mx::astype(route.indices, mx::int32);
       for (const char* p : {"gate_proj", "up_proj", "down_proj"}) {
         for (const char* s : {".weight", ".scales", ".biases"}) {
           const std::string suffix = std::string(p) + s;
           // Leaving out one of the nine tensors makes the 8 keys the expected line reports. As
           // down_proj is multiplied last, the gate and up products get through before the lookup
           // fails.
           if (suffix == "down_proj.scales") continue;
           streamed.stacked_weights.emplace(suffix, m.weights.at(prefix + ".switch_mlp." + suffix));
         }
       }
       std::optional<StreamedExperts> given(std::move(streamed));
       std::string kind;
       ::testing::internal::CaptureStderr();
       // The std::out_of_range handler has to come before the one for its base class, which would
       // otherwise catch it too; the "other: " prefix gives away an error of the wrong type.
       try {
         moe_gather(x, m.weights, prefix, m.config, route, given, 0);
       } catch (const std::out_of_range& e) {
         kind = e.what();
       } catch (const std::exception& e) {
         kind = std::string("other: ") + e.what();
       }
       // Taken before the first return, so that the capture ends whatever was thrown.
       const std::string err = ::testing::internal::GetCapturedStderr();
       if (kind != "streamed expert suffix missing") return kind;
       const std::string line =
           "[moe-gather] CRASH: suffix=down_proj.scales missing from StreamedExperts (have 8 "
           "keys)\n";
       return err.find(line) != std::string::npos ? "" : err;
     }},
    {"registered without a batched forward",
     []() -> std::string {
       const std::string name = "Qwen3_5MoeForConditionalGeneration";
       if (!ArchRegistry::instance().has(name)) return "not registered";
       // The batched forward is looked up by the same name, and a null pointer stands for having
       // none.
       return arch_batch_fn(name) == nullptr ? "" : "a batched forward";
     }},
};

class Qwen35MoeRows : public Qwen35Moe, public ::testing::WithParamInterface<Row> {};

// GoogleTest finds this function by its argument and prints the row's name in reports instead of
// the raw bytes of the struct.
void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

// Comparing with "" puts the text a row returned into the failure message.
TEST_P(Qwen35MoeRows, Holds) { EXPECT_EQ(GetParam().run(), "") << GetParam().name; }

INSTANTIATE_TEST_SUITE_P(Rules, Qwen35MoeRows, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& p) {
                           // Test names may hold only letters, digits and underscores, which the
                           // row names do not keep to, so the index is used. A row inserted in the
                           // middle renumbers those after it.
                           return "row" + std::to_string(p.index);
                         });

// The load-time check refuses what the forward would fail on at every request, naming it.
TEST_F(Qwen35Moe, LoadCheckNamesWhatIsBroken) {
  // change edits copies of the variant's weights or configuration, and error is the full text
  // expected. The first case changes nothing, because that checkpoint is refused as it stands.
  struct Case {
    const char* variant;
    std::function<void(WeightMap&, ModelConfig&)> change;
    std::string error;
  };
  const std::string s = kL + "0.mlp.switch_mlp.";
  const Case cases[] = {
      {"moe_per_expert", [](WeightMap&, ModelConfig&) {},
       "expert stack " + s + "gate_proj.weight is stored one tensor per expert (" + s +
           "gate_proj.weight.e000, ...); expert layers are served from stacked experts only"},
      {"moe_f32", [&](WeightMap& w, ModelConfig&) { w.erase(s + "down_proj.scales"); },
       "expert stack " + s + "down_proj.weight [8, 64, 8] is not quantised (the checkpoint lacks " +
           s + "down_proj.scales); expert layers are served from packed experts only"},
      {"moe_f32", [](WeightMap&, ModelConfig& c) { c.num_experts = 16; },
       "tensor " + kL +
           "0.mlp.gate.weight has shape [8, 64] where the configuration (output "
           "by input features) gives [16, 64]"},
      {"moe_f32", [](WeightMap&, ModelConfig& c) { c.num_experts_per_tok = 9; },
       "config.json: num_experts_per_tok (9) must be between 1 and the expert count (8)"},
      {"moe_f32",
       [](WeightMap& w, ModelConfig&) { w.erase(kL + "2.mlp.shared_expert_gate.weight"); },
       "checkpoint lacks tensor " + kL + "2.mlp.shared_expert_gate.weight"},
  };
  for (const Case& k : cases) {
    // Fresh copies for each case, so one case's damage does not carry over into the next.
    WeightMap w = model(k.variant).weights;
    ModelConfig c = model(k.variant).config;
    k.change(w, c);
    EXPECT_EQ(error_of([&] { check_weights(w, c); }), k.error) << k.variant;
  }
}

// --- child-only tests: run by the rows above in a process of their own ---------------------

class Qwen35MoeChild : public ::testing::Test {
 protected:
  // In an ordinary run of the whole binary these tests are skipped; they do their work only when a
  // row starts them with the variable set.
  void SetUp() override {
    if (!child()) GTEST_SKIP() << "run as a child of the rule rows";
    reset_hooks();
  }
};

TEST_F(Qwen35MoeChild, RouteWeights) {
  const Model& m = model("moe_f32");
  const std::string prefix = kL + "0.mlp";
  const mx::array x = inputs(16, 11);
  const MoeRoute route = moe_route(x, m.weights, prefix, m.config);
  // Computes the router's probabilities a second time, without the top-k step, as the measure for
  // the weights.
  const mx::array probs = mx::softmax(qwen35::qlinear(x, m.weights, prefix + ".gate", m.config),
                                      std::vector<int>{-1}, false);
  const std::vector<double> w = values(route.weights);
  // Picks for each slot the probability of the expert chosen there, so that raw lines up with w
  // entry by entry.
  const std::vector<double> raw =
      values(mx::take_along_axis(probs, mx::astype(route.indices, mx::int32), -1));
  double lo = INFINITY, hi = 0, dist = 0;
  for (int t = 0; t < 16; ++t) {
    // The values lie token by token, and the 2 is this checkpoint's k: token 5 has entries 10 and
    // 11.
    const double sum = w[2 * t] + w[2 * t + 1];
    lo = std::min(lo, sum);
    hi = std::max(hi, sum);
  }
  for (size_t i = 0; i < w.size(); ++i) dist = std::max(dist, std::fabs(w[i] - raw[i]));
  // The parent finds this line by "SUMS " and reads three numbers. Nine decimals leave room for
  // its tolerance of 1e-6.
  std::printf("SUMS %.9f %.9f %.9f\n", lo, hi, dist);
}

TEST_F(Qwen35MoeChild, StreamedTranscription) {
  // Set before the first forward, because moe_mlp asks for the GPU in every layer of every call.
  set_expert_streaming_override_for_test(true);
  const std::string miss = transcription_misses(model("moe_per_expert", true));
  set_expert_streaming_override_for_test(false);
  // The outcome is printed and not asserted, so the child exits normally and the parent shows the
  // misses.
  std::printf("TRANSCRIPTION %s\n", miss.empty() ? "ok" : miss.c_str());
}

TEST_F(Qwen35MoeChild, Trace) {
  const Model& m = model("moe_f32");
  const mx::array logits = run_cold(m, kIds);
  // Marks on standard error, the stream of the trace lines, so that they fall in the right place
  // between them.
  std::fprintf(stderr, "--exit0--\n");
  arch_draft_exit_layer() = 0;
  // Carries on the sequence of the run above with one token, hence the S=1 the parent expects. The
  // exit at 0 keeps every layer out of it.
  forward(tokens({5}), m.weights, m.config);
  std::fprintf(stderr, "--probe--\n");
  arch_reset_flag() = true;
  arch_probe().armed = true;
  arch_probe().zero_mask = {false, false, false, true};
  forward(tokens(kIds), m.weights, m.config);
  arch_probe() = ArchProbeState{};
  const std::string b = bits(logits);
  unsigned long long h = 1469598103934665603ull;
  // Each byte is mixed in by an xor and a multiplication that wraps modulo 2^64, so a change in
  // any bit of the logits should show in the one short line. The bytes are read as unsigned, since
  // a negative char would be sign-extended and flip the upper bits.
  for (unsigned char c : b) h = (h ^ c) * 1099511628211ull;
  std::printf("LOGITS %016llx\n", h);
}

}  // namespace
}  // namespace quon::qwen35moe
