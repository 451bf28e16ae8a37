// The stream context, the forward-path decision and the generic streamed forward, which must give
// the logits of the resident Llama forward over the same checkpoint while loading one weight
// group at a time.
#include "win-tarvo-server/arch/stream_forward.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testkit/temp_home.h"
#include "win-tarvo-server/arch/llama.h"
#include "win-tarvo-server/arch/qwen3dense.h"
#include "win-tarvo-server/generate/arch_flags.h"
#include "win-tarvo-server/generate/arch_registry.h"
#include "win-tarvo-server/generate/forward_path.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/model/weight_loading.h"
#include "win-tarvo-server/stream/group_keys.h"
#include "win-tarvo-server/stream/safetensors_persister.h"
#include "win-tarvo-server/stream/stream_metrics.h"

namespace quon {
namespace {

// Groups held in memory; records every load and how many groups were out at once.
class MemoryPersister : public ModelPersister {
 public:
  // Keyed by group name: "embed", "layer.0" and so on, "norm", "head". A test fills it before the
  // forward runs, through fill_groups or by hand.
  std::map<std::string, WeightMap> groups;
  // In call order. The name goes in before the lookup, so a load that throws is listed as well. No
  // lock guards the vector, so two loads must not run at the same time.
  std::vector<std::string> loads;

  WeightMap load_layer(const std::string& group) override {
    loads.push_back(group);
    auto it = groups.find(group);
    if (it == groups.end()) throw std::runtime_error("no group " + group);
    // The map is returned by value and the group stays here, so a caller may drop its weights and
    // load the same group again in the next forward.
    return it->second;
  }
  // Answers without touching `loads`, so a question about a group never shows up in the expected
  // load order.
  bool split_exists(const std::string& group) override { return groups.count(group) != 0; }
};

// The layout of a checkpoint with Llama-style weight names. `tied` decides whether a forward asks
// for the "head" group. Tests of a refused architecture set `streamable` and `reason` afterwards.
LayerLayout generic_layout(bool tied) {
  LayerLayout l;
  l.family = "generic";
  l.layer_prefix = "model.layers.";
  l.embed = "model.embed_tokens";
  l.final_norm = "model.norm";
  l.lm_head = "lm_head";
  l.tied = tied;
  l.streamable = true;
  return l;
}

// Members are destroyed in reverse order, so the weights go before the directory they were read
// from. The unique_ptr lets the whole struct be returned by value while the directory object stays
// where it is.
struct Checkpoint {
  std::unique_ptr<testkit::TempDir> dir;
  ModelConfig config;
  WeightMap weights;
};

Checkpoint make_checkpoint(const std::string& variant) {
  Checkpoint c;
  c.dir = std::make_unique<testkit::TempDir>("stream-" + variant);
  const std::string cmd =
      "/usr/bin/python3 '" +
      (testkit::source_dir() / "win-tarvo-server/arch/testdata/make_dense_checkpoint.py").string() +
      "' " + variant + " '" + c.dir->path().string() + "' >/dev/null";
  // Throws instead of asserting: the fatal gtest assertions return without a value, which does not
  // compile in a function that returns a Checkpoint. The test calling it then fails with the
  // command in the message.
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("generator failed: " + cmd);
  c.config = load_config(c.dir->path().string());
  c.weights = load_weights(c.dir->path().string());
  return c;
}

// Sorts the checkpoint's weights into groups under their full names. A group comes into being with
// its first weight, so one that no weight belongs to does not exist: split_exists says false for
// it and load_layer throws.
void fill_groups(MemoryPersister& p, const WeightMap& weights, const LayerLayout& layout) {
  for (const auto& [name, a] : weights)
    p.groups[layer_group_key(name, layout)].insert_or_assign(name, a);
}

std::vector<float> host(mx::array a) {
  // The pointer below reads raw memory, so the values must be float32 and lie in row order; a
  // strided view would come out in the wrong order. Widening bf16 to float32 is exact, so it hides
  // no difference between two results.
  a = mx::contiguous(mx::astype(a, mx::float32));
  // Arrays are lazy: before the evaluation there is no data to point at.
  a.eval();
  const float* p = a.data<float>();
  return std::vector<float>(p, p + a.size());
}

// One axis only, without a batch axis: {5, 17, 3} has shape {3}.
mx::array tokens_of(std::vector<int32_t> ids) {
  return mx::array(ids.data(), {static_cast<int32_t>(ids.size())}, mx::int32);
}

// Largest absolute difference by position, 0 for two empty vectors. Different sizes are reported
// as a failure but do not stop the comparison, which then covers the shorter length.
float max_diff(const std::vector<float>& a, const std::vector<float>& b) {
  EXPECT_EQ(a.size(), b.size());
  float worst = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    worst = std::max(worst, std::fabs(a[i] - b[i]));
  return worst;
}

// --- streamed forward against the resident one -------------------------------------------------

class StreamedForward : public ::testing::TestWithParam<std::string> {};

// The one switch between the two families in these tests; every other architecture name is handled
// as Llama.
bool is_qwen3(const ModelConfig& config) { return config.arch == "Qwen3ForCausalLM"; }

mx::array resident_forward(const mx::array& tokens, const Checkpoint& c) {
  return is_qwen3(c.config) ? qwen3dense::forward(tokens, c.weights, c.config)
                            : llama::forward(tokens, c.weights, c.config);
}

// Each family counts its cached positions in a variable of its own, so the check must read the one
// belonging to the forward that ran.
int32_t cache_len_of(const ModelConfig& config) {
  return is_qwen3(config) ? qwen3dense::cache_len : llama::cache_len;
}

// Through the registry, as run_prefill reaches it: each family streams with its own layers.
TEST_P(StreamedForward, EqualsTheResidentForwardInPrefillAndDecode) {
  Checkpoint c = make_checkpoint(GetParam());
  // Tied or not comes from the checkpoint's own config, so the expected load order below follows
  // the variant.
  const LayerLayout layout = generic_layout(c.config.tie_word_embeddings);
  MemoryPersister persister;
  fill_groups(persister, c.weights, layout);
  const std::vector<int32_t> prompt = {5, 17, 3, 99, 42};
  const std::vector<int32_t> next = {7};
  const ArchStreamFn* streamed_fn = arch_stream_fn(c.config.arch);
  ASSERT_NE(streamed_fn, nullptr) << c.config.arch;

  // Set before the prefill only. The decode step that follows has to continue on the 5 cached
  // positions of the prompt, so setting it there as well would lose them.
  arch_reset_flag() = true;
  std::vector<float> resident_prefill = host(resident_forward(tokens_of(prompt), c));
  std::vector<float> resident_step = host(resident_forward(tokens_of(next), c));

  StreamConfig stream;
  // Set again because the resident run has left 6 positions in the family's cache. Without it the
  // streamed prefill would add its 5 to them and cache_len would read 11 instead of 5.
  arch_reset_flag() = true;
  testing::internal::CaptureStderr();
  std::vector<float> streamed_prefill =
      host((*streamed_fn)(tokens_of(prompt), persister, layout, c.config, stream));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(cache_len_of(c.config), 5);
  testing::internal::CaptureStderr();
  std::vector<float> streamed_step =
      host((*streamed_fn)(tokens_of(next), persister, layout, c.config, stream));
  const std::string step_log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(cache_len_of(c.config), 6);

  // No tolerance: loading group by group may change when a weight is read, but not one bit of the
  // result, in prefill or in decode.
  EXPECT_EQ(max_diff(streamed_prefill, resident_prefill), 0.0f);
  EXPECT_EQ(max_diff(streamed_step, resident_step), 0.0f);
  std::string want_log;
  // The progress lines count from 1 while the group names count from 0, so "layer.0" of a
  // two-layer model is logged as "1/2".
  for (int i = 1; i <= c.config.num_hidden_layers; ++i) {
    want_log += "[mlx-tarvo] stream layer " + std::to_string(i) + "/" +
                std::to_string(c.config.num_hidden_layers) + "\n";
  }
  EXPECT_EQ(log, want_log);
  EXPECT_EQ(step_log, log);
  // With two layers and an untied head this gives embed, layer.0, layer.1, norm, head.
  std::vector<std::string> order = {"embed"};
  for (int i = 0; i < c.config.num_hidden_layers; ++i)
    order.push_back("layer." + std::to_string(i));
  order.push_back("norm");
  if (!layout.tied) order.push_back("head");
  // Nothing is kept from one forward to the next here: the decode step loads every group again, so
  // the record holds the whole order twice.
  std::vector<std::string> both = order;
  both.insert(both.end(), order.begin(), order.end());
  EXPECT_EQ(persister.loads, both);
  // trace_load_order has to name the same order as the loads that really happened; the metrics
  // test further down takes it as its expected value.
  EXPECT_EQ(order, trace_load_order(persister, layout, c.config));
}

// Prefetching may change when a layer is loaded, but not the logits, the order of the loads or
// their number. It calls stream_forward directly, without going through the registry.
TEST(StreamedForwardPrefetch, TheNextLayerLoadsInTheBackgroundWithTheSameResult) {
  Checkpoint c = make_checkpoint("llama_f32");
  const LayerLayout layout = generic_layout(false);
  MemoryPersister persister;
  fill_groups(persister, c.weights, layout);
  const std::vector<int32_t> prompt = {5, 17, 3};
  arch_reset_flag() = true;
  std::vector<float> resident = host(llama::forward(tokens_of(prompt), c.weights, c.config));
  StreamConfig stream;
  stream.prefetch = true;
  arch_reset_flag() = true;
  testing::internal::CaptureStderr();
  std::vector<float> streamed =
      host(stream_forward(tokens_of(prompt), persister, layout, c.config, stream));
  // The text is not needed, but the capture has to be ended: gtest allows only one stderr capture
  // at a time, and the next test starts its own.
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(max_diff(streamed, resident), 0.0f);
  // Every group once; layer 1 was asked for while layer 0 was done, never before.
  EXPECT_EQ(persister.loads,
            (std::vector<std::string>{"embed", "layer.0", "layer.1", "norm", "head"}));
}

// Each string is passed to the generator script as its variant, so a new entry must be one the
// script knows. gtest names the cases by their index, so adding at the end keeps the existing test
// names.
INSTANTIATE_TEST_SUITE_P(Variants, StreamedForward,
                         ::testing::Values("llama_f32", "llama_bf16", "llama_q4", "qwen3_f32",
                                           "qwen3_bf16", "qwen3_q4", "qwen3_q8"));

TEST(StreamedForwardGroups, ZeroLayersLoadOnlyTheOuterGroups) {
  ModelConfig config;
  config.hidden_size = 4;
  config.num_hidden_layers = 0;
  config.rms_norm_eps = 1e-5f;
  for (bool tied : {false, true}) {
    StreamConfig stream;
    stream.prefetch = tied;  // with nothing to prefetch, no background load either way
    MemoryPersister p;
    p.groups["embed"].insert_or_assign("model.embed_tokens.weight", mx::ones({6, 4}, mx::float32));
    p.groups["norm"].insert_or_assign("model.norm.weight", mx::ones({4}, mx::float32));
    // Present in the tied round too, so it is the layout's flag that keeps the head from being
    // loaded, not a missing group.
    p.groups["head"].insert_or_assign("lm_head.weight", mx::ones({6, 4}, mx::float32));
    arch_reset_flag() = true;
    testing::internal::CaptureStderr();
    mx::array logits = stream_forward(tokens_of({1, 2}), p, generic_layout(tied), config, stream);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Two tokens go in and one row comes out, as wide as the 6 rows of the embedding table.
    EXPECT_EQ(logits.shape(), (mx::Shape{1, 6}));
    const std::vector<std::string> want = tied ? std::vector<std::string>{"embed", "norm"}
                                               : std::vector<std::string>{"embed", "norm", "head"};
    EXPECT_EQ(p.loads, want) << "tied " << tied;
  }
}

// Only "embed" exists while the config asks for one layer, so load_layer throws on a later group.
// The error must reach the caller of the forward as the same exception type.
TEST(StreamedForwardGroups, APersisterFailurePropagates) {
  ModelConfig config;
  config.hidden_size = 4;
  config.num_hidden_layers = 1;
  MemoryPersister p;
  p.groups["embed"].insert_or_assign("model.embed_tokens.weight", mx::ones({6, 4}, mx::float32));
  arch_reset_flag() = true;
  testing::internal::CaptureStderr();
  EXPECT_THROW(stream_forward(tokens_of({1}), p, generic_layout(false), config, {}),
               std::runtime_error);
  testing::internal::GetCapturedStderr();
}

TEST(StreamedEmbedding, TheGroupStaysOnlyForResidentEmbeddingsOrATiedHead) {
  MemoryPersister p;
  // Row r of the table is {2r, 2r + 1}, so tokens 4 and 1 must give 8, 9 and then 2, 3. A swapped
  // or wrong row shows at once in the values.
  p.groups["embed"].insert_or_assign("model.embed_tokens.weight",
                                     mx::reshape(mx::arange(0, 12, 1, mx::float32), {6, 2}));
  ModelConfig config;
  config.hidden_size = 2;
  for (const bool resident : {false, true}) {
    for (const bool tied : {false, true}) {
      StreamConfig stream;
      stream.resident_embed = resident;
      // Filled by load_stream_embed when the group is needed after the lookup. A fresh map in each
      // round keeps one combination from leaking into the next.
      WeightMap held;
      mx::array rows = load_stream_embed(tokens_of({4, 1}), p, config, stream, generic_layout(tied),
                                         false, held);
      // Of the four combinations only non-resident and untied lets the group go. A tied head still
      // needs the table for the logits, whatever resident_embed says.
      EXPECT_EQ(held.empty(), !resident && !tied) << resident << tied;
      EXPECT_EQ(host(rows), (std::vector<float>{8, 9, 2, 3})) << resident << tied;
    }
  }
}

TEST(StreamedEmbedding, PackedTableWidthsFromTheShapes) {
  // 4096 hidden, 512 words and 64 scale columns per row: 4 bits in groups of 64.
  struct Case {
    // A word is a uint32, so a row holds 32 times `words` bits: 16384 in the first case and 8192
    // in the second. A hidden size of 0 means the width has to be found from the shapes alone.
    int hidden, words, scales, rows;
  };
  for (const Case& c : {Case{4096, 512, 64, 2}, Case{0, 256, 32, 2}}) {
    WeightMap w;
    w.insert_or_assign("model.embed_tokens.weight", mx::zeros({c.rows, c.words}, mx::uint32));
    w.insert_or_assign("model.embed_tokens.scales", mx::ones({c.rows, c.scales}, mx::float32));
    w.insert_or_assign("model.embed_tokens.biases", mx::zeros({c.rows, c.scales}, mx::float32));
    ModelConfig config;
    config.hidden_size = c.hidden;
    mx::array rows = embed_tokens(w, tokens_of({1}), config);
    // 4 bits over 512 words is 4096 values; with no hidden size, 2 bits over 256 words is 4096
    // values in groups of 128 (1 bit would need groups of 256).
    EXPECT_EQ(rows.shape(), (mx::Shape{1, 4096})) << c.hidden;
    std::vector<float> v = host(rows);
    // Unpacking is the packed value times the scale plus the bias: 0 * 1 + 0 = 0. With scales and
    // biases mixed up it would be 1.
    EXPECT_EQ(v.front(), 0.0f);
  }
}

// --- context, guard and decision -------------------------------------------------------------

TEST(StreamContext, BuiltOnlyWhenThePolicyStreamsAndAPersisterIsGiven) {
  MemoryPersister p;
  const LayerLayout layout = generic_layout(false);
  struct Case {
    WeightStreamMode mode;
    uint64_t model_bytes, budget;
    bool with_persister, built, forced;
  };
  // Off never builds a context. Auto does so only when the model is larger than the budget: 100
  // against 100 stays resident, 101 streams. On ignores the sizes and marks the context as forced,
  // but without a persister even On builds nothing.
  const std::vector<Case> cases = {
      {WeightStreamMode::Off, 100, 0, true, false, false},
      {WeightStreamMode::Auto, 100, 100, true, false, false},
      {WeightStreamMode::Auto, 101, 100, true, true, false},
      {WeightStreamMode::On, 0, 100, true, true, true},
      {WeightStreamMode::On, 100, 0, false, false, false},
  };
  for (const Case& c : cases) {
    WeightStreamSettings s;
    s.mode = c.mode;
    s.budget_bytes = c.budget;
    s.tier = StreamTier::Ram;
    s.prefetch = true;
    s.resident_embed = false;
    s.compress = CompressFormat::Int8;
    auto ctx = build_stream_context(s, layout, c.with_persister ? &p : nullptr, c.model_bytes);
    // A fatal assertion, since the checks below read through the optional.
    ASSERT_EQ(ctx.has_value(), c.built) << static_cast<int>(c.mode) << " " << c.model_bytes;
    if (!ctx) continue;
    // The context points at the caller's persister and does not copy it, so the persister has to
    // outlive the context.
    EXPECT_EQ(ctx->persister, &p);
    EXPECT_EQ(ctx->layout.family, "generic");
    EXPECT_EQ(ctx->stream.budget_bytes, c.budget);
    EXPECT_EQ(ctx->stream.tier, StreamTier::Ram);
    EXPECT_TRUE(ctx->stream.prefetch);
    EXPECT_FALSE(ctx->stream.resident_embed);
    EXPECT_TRUE(ctx->enabled);
    EXPECT_EQ(ctx->forced, c.forced);
  }
}

// Each scope puts back the pointer it found, not null, so scopes can be nested as long as they end
// in reverse order.
TEST(ScopedWeightStream, NestsAndRestoresAlsoWhenAnExceptionPasses) {
  WeightStreamContext a, b;
  ASSERT_EQ(g_weight_stream, nullptr);
  {
    ScopedWeightStream outer(&a);
    EXPECT_EQ(g_weight_stream, &a);
    try {
      // Destroyed while the exception unwinds, before the handler runs, so the outer pointer is
      // back by the time the test goes on.
      ScopedWeightStream inner(&b);
      EXPECT_EQ(g_weight_stream, &b);
      throw std::runtime_error("job failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(g_weight_stream, &a);
    {
      // A null scope switches streaming off for a stretch of code inside a streaming one.
      ScopedWeightStream cleared(nullptr);
      EXPECT_EQ(g_weight_stream, nullptr);
    }
    EXPECT_EQ(g_weight_stream, &a);
    // The pointer belongs to one thread. A thread started inside the scope sees null and needs a
    // scope of its own to stream.
    std::thread([] { EXPECT_EQ(g_weight_stream, nullptr); }).join();
  }
  EXPECT_EQ(g_weight_stream, nullptr);
}

TEST(ForwardDecision, FromTheContext) {
  struct Case {
    bool enabled, forced, resident_embed, tied, streamable;
    int path;
    bool fell_back;
    std::string reason_or_error;
    bool throws;
  };
  const std::string tied_error =
      "weight-streaming: non-resident embeddings impossible for a tied-embedding model (embed "
      "table is reused as lm_head)";
  // A disabled context is resident whatever else is set. When forced, a tied model without
  // resident embeddings or a layout that cannot stream is an error. When not forced, the layout
  // falls back to resident with a reason, and the tied model streams all the same. Path 0 is
  // resident, path 1 streamed.
  const std::vector<Case> cases = {
      {false, true, true, false, true, 0, false, "", false},
      {true, true, false, true, true, 0, false, tied_error, true},
      {true, true, true, false, false, 0, false, "weight-streaming unsupported: cannot", true},
      {true, true, true, false, true, 1, false, "streaming: generic", false},
      {true, false, true, false, false, 0, true, "fell back to resident: cannot", false},
      {true, false, false, true, true, 1, false, "streaming: generic", false},
      {true, false, true, false, true, 1, false, "streaming: generic", false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    WeightStreamContext ctx;
    ctx.enabled = c.enabled;
    ctx.forced = c.forced;
    ctx.stream.resident_embed = c.resident_embed;
    ctx.layout = generic_layout(c.tied);
    ctx.layout.streamable = c.streamable;
    ctx.layout.reason = "cannot";
    if (c.throws) {
      try {
        select_forward_path(&ctx);
        // Reached only when nothing was thrown. An exception of another type passes the handler
        // and fails the test as well.
        ADD_FAILURE() << "case " << i << " did not throw";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), c.reason_or_error) << "case " << i;
      }
      continue;
    }
    const ForwardDecision d = select_forward_path(&ctx);
    EXPECT_EQ(d.path, c.path) << "case " << i;
    EXPECT_EQ(d.fell_back, c.fell_back) << "case " << i;
    EXPECT_EQ(d.reason, c.reason_or_error) << "case " << i;
  }
  // No context at all is the plain resident case: it gives no reason, as nothing was asked for.
  const ForwardDecision none = select_forward_path(nullptr);
  EXPECT_EQ(none.path, 0);
  EXPECT_EQ(none.reason, "");
}

TEST(RunPrefill, ResidentCallsTheForwardStreamedPrefersTheArchitecturesOwn) {
  ModelConfig config;
  // A name of its own, so the stream function registered below does not replace the one of an
  // architecture other tests use.
  config.arch = "StreamProbeForCausalLM";
  WeightMap weights;
  int resident_calls = 0;
  ArchForwardFn resident = [&](const mx::array&, const WeightMap&, const ModelConfig&) {
    ++resident_calls;
    return mx::array(1.0f);
  };
  MemoryPersister p;
  WeightStreamContext ctx;
  ctx.persister = &p;
  ctx.enabled = true;
  // An arbitrary number that the registered function must see again, which shows that the
  // context's stream settings are handed on.
  ctx.stream.budget_bytes = 77;
  ForwardDecision streamed;
  streamed.path = 1;

  // The context is enabled, yet the resident function runs: the decision alone picks the path.
  mx::array out = run_prefill(ForwardDecision{}, tokens_of({1}), weights, config, resident, &ctx);
  EXPECT_EQ(resident_calls, 1);
  EXPECT_EQ(last_forward_path(), ForwardPath::Resident);

  ModelPersister* seen = nullptr;
  uint64_t budget = 0;
  arch_register_stream(config.arch,
                       [&](const mx::array&, ModelPersister& persister, const LayerLayout&,
                           const ModelConfig&, const StreamConfig& stream) {
                         seen = &persister;
                         budget = stream.budget_bytes;
                         return mx::array(2.0f);
                       });
  out = run_prefill(streamed, tokens_of({1}), weights, config, resident, &ctx);
  // Still 1 from the call before, so the streamed path did not run the resident function as well.
  EXPECT_EQ(resident_calls, 1);
  EXPECT_EQ(seen, &p);
  EXPECT_EQ(budget, 77u);
  EXPECT_EQ(last_forward_path(), ForwardPath::Streamed);
  // The last path is kept per thread, and a new thread starts with Resident.
  std::thread([] { EXPECT_EQ(last_forward_path(), ForwardPath::Resident); }).join();
  // A streamed decision without a weight stream has nothing to read from.
  EXPECT_THROW(run_prefill(streamed, tokens_of({1}), weights, config, resident, nullptr),
               std::runtime_error);
}

// --- metrics ---------------------------------------------------------------------------------

struct MetricsSwitch {
  explicit MetricsSwitch(bool on) { wsm::set_enabled(on); }
  // Switches off rather than back to the earlier state, so metrics are off after the scope even
  // when a fatal assertion leaves the test early.
  ~MetricsSwitch() { wsm::set_enabled(false); }
};

std::vector<std::string> row_groups() {
  std::vector<std::string> out;
  for (const wsm::LayerMetric& r : wsm::rows()) out.push_back(r.group);
  return out;
}

TEST(StreamedForwardMetrics, OneRowPerGroupInLoadOrderAndThePrefillTime) {
  for (const std::string variant : {"llama_q4", "qwen3_q8"}) {
    Checkpoint c = make_checkpoint(variant);
    const LayerLayout layout = generic_layout(c.config.tie_word_embeddings);
    MemoryPersister persister;
    fill_groups(persister, c.weights, layout);
    StreamConfig stream;
    stream.prefetch = true;
    const ArchStreamFn* fn = arch_stream_fn(c.config.arch);
    ASSERT_NE(fn, nullptr);
    {
      MetricsSwitch on(true);
      // A row left from before. The forward has to clear it, or it would stand in front of the
      // expected groups.
      wsm::record(wsm::LayerMetric{"stale", 1, 1, 0, 0, false, 1});
      arch_reset_flag() = true;
      testing::internal::CaptureStderr();
      mx::array logits = (*fn)(tokens_of({5, 17, 3}), persister, layout, c.config, stream);
      testing::internal::GetCapturedStderr();
      // With metrics on the forward evaluates its result itself, as the time of a lazy result
      // would not include the computing. The second half of the test shows the opposite with
      // metrics off.
      EXPECT_TRUE(logits.is_available()) << variant;
      const std::vector<std::string> want = trace_load_order(persister, layout, c.config);
      // With a single layer none would be prefetched, and the check of that flag below would prove
      // nothing.
      ASSERT_GE(c.config.num_hidden_layers, 2);
      EXPECT_EQ(row_groups(), want) << variant;
      EXPECT_GT(wsm::prefill_s(), 0.0) << variant;
      for (const wsm::LayerMetric& r : wsm::rows()) {
        EXPECT_GT(r.bytes, 0u) << r.group;
        EXPECT_GT(r.rss_bytes, 0u) << r.group;
        // Layer 0 is loaded on demand; the next layer was asked for once layer 0 was freed.
        const bool later_layer = r.group.rfind("layer.", 0) == 0 && r.group != "layer.0";
        EXPECT_EQ(r.prefetched, later_layer) << variant << " " << r.group;
        // The embedding, norm and head rows carry a size but no compute or evict time.
        if (r.group.rfind("layer.", 0) != 0) {
          EXPECT_EQ(r.compute_s, 0.0) << r.group;
          EXPECT_EQ(r.evict_s, 0.0) << r.group;
        }
      }
      // Row 0 is the embedding, so row 1 is layer.0. Its size must be that of the stored group,
      // elements times element size.
      EXPECT_EQ(wsm::rows()[1].bytes, wm_nbytes(persister.groups["layer.0"]));
    }
    // Off: nothing recorded, and the logits are left for the caller to evaluate.
    MetricsSwitch off(false);
    // Clears the rows of the first half, so that an empty list at the end means this forward added
    // none.
    wsm::reset();
    testing::internal::CaptureStderr();
    mx::array lazy = (*fn)(tokens_of({7}), persister, layout, c.config, stream);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(lazy.is_available()) << variant;
    EXPECT_TRUE(wsm::rows().empty());
  }
}

// --- the packed embedding is never unpacked whole ---------------------------------------------

class DequantizeShapes : public mx::EvalObserver {
 public:
  // Runs for each evaluated operation and keeps the first dimension of what a Dequantize puts out,
  // which for an embedding lookup is the number of rows unpacked. A scalar counts as 0.
  void node(const char* name, const std::vector<mx::array>&, const std::vector<mx::array>& outputs,
            int64_t) override {
    if (std::string(name) != "Dequantize") return;
    for (const mx::array& o : outputs) rows.push_back(o.ndim() > 0 ? o.shape(0) : 0);
  }
  void evaluated(int64_t, int64_t, size_t) override {}
  std::vector<int64_t> rows;
};

TEST(StreamedEmbedding, OnlyTheLookedUpRowsOfAPackedTableAreUnpacked) {
  Checkpoint c = make_checkpoint("llama_q4");
  // The test says something only if the table is packed, and the scales are the sign of that.
  ASSERT_TRUE(c.weights.count("model.embed_tokens.scales"));
  // Packing shortens the rows, not their number, so the first dimension is still the vocabulary
  // size.
  const int64_t vocab = c.weights.at("model.embed_tokens.weight").shape(0);
  const LayerLayout layout = generic_layout(false);
  MemoryPersister persister;
  fill_groups(persister, c.weights, layout);
  arch_reset_flag() = true;
  std::vector<float> resident = host(llama::forward(tokens_of({5, 17, 3}), c.weights, c.config));
  DequantizeShapes seen;
  // Installed after the resident run, so only the streamed forwards are watched. `host` evaluates
  // inside this stretch; a result left lazy would not be seen.
  mx::set_eval_observer(&seen);
  arch_reset_flag() = true;
  testing::internal::CaptureStderr();
  std::vector<float> streamed =
      host(stream_forward(tokens_of({5, 17, 3}), persister, layout, c.config, StreamConfig{}));
  std::vector<float> step = host(stream_forward(tokens_of({9}), persister, layout, c.config, {}));
  testing::internal::GetCapturedStderr();
  // The observer is a local object, so it must be taken out before the test returns.
  mx::set_eval_observer(nullptr);
  EXPECT_EQ(max_diff(streamed, resident), 0.0f);
  // The prefill unpacks its 3 rows and the decode step its 1; nothing unpacks the vocabulary.
  EXPECT_NE(std::find(seen.rows.begin(), seen.rows.end(), 3), seen.rows.end());
  EXPECT_NE(std::find(seen.rows.begin(), seen.rows.end(), 1), seen.rows.end());
  EXPECT_EQ(std::find(seen.rows.begin(), seen.rows.end(), vocab), seen.rows.end());
}

// --- the decision table over real layouts -----------------------------------------------------

TEST(ForwardDecisionTable, FromSettingsArchitectureAndSize) {
  MemoryPersister p;
  struct Case {
    std::string arch;
    bool tied;
    WeightStreamMode mode;
    uint64_t model_bytes, budget;
    bool resident_embed;
    bool built;  // a context exists
    int path;    // when built and not thrown
    bool fell_back;
    std::string text;  // reason, or the error when `throws`
    bool throws;
  };
  const std::string tied_error =
      "weight-streaming: non-resident embeddings impossible for a tied-embedding model (embed "
      "table is reused as lm_head)";
  const std::string moe =
      "architecture 'Qwen3MoeForCausalLM' has no streamed forward that "
      "computes its layers";
  const std::string mixtral =
      "architecture 'MixtralForCausalLM' has no streamed forward that computes its layers";
  const std::string unknown =
      "architecture 'GPT2LMHeadModel' is not a Llama/Mistral-family *ForCausalLM; weight "
      "streaming falls back to resident (add a packs/<family>.toml to opt this architecture in).";
  using M = WeightStreamMode;
  // The first cases go through size and mode, the later ones through the architecture. The same
  // obstacle gives two outcomes: under Auto a fallback whose reason starts with "fell back to
  // resident", under On an error that starts with "weight-streaming unsupported". The texts are
  // compared whole, so a change of wording must be made here too.
  const std::vector<Case> cases = {
      {"LlamaForCausalLM", false, M::Off, 900, 100, true, false, 0, false, "", false},
      {"LlamaForCausalLM", false, M::Auto, 100, 100, true, false, 0, false, "", false},
      {"LlamaForCausalLM", false, M::Auto, 101, 100, true, true, 1, false, "streaming: generic",
       false},
      {"Qwen3ForCausalLM", false, M::Auto, 101, 100, false, true, 1, false, "streaming: generic",
       false},
      {"MistralForCausalLM", false, M::On, 1, 100, false, true, 1, false, "streaming: generic",
       false},
      {"LlamaForCausalLM", true, M::On, 1, 100, false, true, 0, false, tied_error, true},
      {"LlamaForCausalLM", true, M::Auto, 101, 100, false, true, 1, false, "streaming: generic",
       false},
      {"Qwen3MoeForCausalLM", false, M::Auto, 101, 100, true, true, 0, true,
       "fell back to resident: " + moe, false},
      {"Qwen3MoeForCausalLM", false, M::On, 1, 100, true, true, 0, false,
       "weight-streaming unsupported: " + moe, true},
      {"MixtralForCausalLM", false, M::Auto, 101, 100, true, true, 0, true,
       "fell back to resident: " + mixtral, false},
      {"MixtralForCausalLM", false, M::On, 1, 100, true, true, 0, false,
       "weight-streaming unsupported: " + mixtral, true},
      {"GPT2LMHeadModel", false, M::Auto, 101, 100, true, true, 0, true,
       "fell back to resident: " + unknown, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    ModelConfig config;
    config.arch = c.arch;
    config.tie_word_embeddings = c.tied;
    // Unlike the test above, the layout comes from the real detection, so this covers detection,
    // policy and decision in a row.
    const LayerLayout layout = detect_stream_capability(config, "");
    WeightStreamSettings s;
    s.mode = c.mode;
    s.budget_bytes = c.budget;
    s.resident_embed = c.resident_embed;
    auto ctx = build_stream_context(s, layout, &p, c.model_bytes);
    ASSERT_EQ(ctx.has_value(), c.built) << "case " << i;
    if (!ctx) {
      EXPECT_EQ(select_forward_path(nullptr).reason, "") << "case " << i;
      continue;
    }
    if (c.throws) {
      try {
        select_forward_path(&*ctx);
        ADD_FAILURE() << "case " << i << " did not throw";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), c.text) << "case " << i;
      }
      continue;
    }
    const ForwardDecision d = select_forward_path(&*ctx);
    EXPECT_EQ(d.path, c.path) << "case " << i;
    EXPECT_EQ(d.fell_back, c.fell_back) << "case " << i;
    EXPECT_EQ(d.reason, c.text) << "case " << i;
  }
}

TEST(ForwardDecisionTable, AutoStreamsATiedModelAndKeepsItsEmbedding) {
  Checkpoint c = make_checkpoint("qwen3_q8");
  ASSERT_TRUE(c.config.tie_word_embeddings);
  MemoryPersister p;
  WeightStreamSettings s;
  s.mode = WeightStreamMode::Auto;
  // With a model size of 2 given below, a budget of 1 is enough to make Auto stream, whatever the
  // checkpoint really weighs.
  s.budget_bytes = 1;
  s.resident_embed = false;
  auto ctx = build_stream_context(s, detect_stream_capability(c.config, ""), &p, 2);
  ASSERT_TRUE(ctx);
  // The groups are filled only now because their keys depend on the detected layout. The context
  // sees them, as it holds a pointer to the persister.
  fill_groups(p, c.weights, ctx->layout);
  const ForwardDecision d = select_forward_path(&*ctx);
  ASSERT_EQ(d.path, 1);
  arch_reset_flag() = true;
  std::vector<float> resident = host(qwen3dense::forward(tokens_of({4, 8}), c.weights, c.config));
  // Left empty, and the call below also passes an empty weight map: the streamed path must get
  // everything from the persister.
  const ArchForwardFn unused;
  arch_reset_flag() = true;
  testing::internal::CaptureStderr();
  std::vector<float> streamed =
      host(run_prefill(d, tokens_of({4, 8}), WeightMap{}, c.config, unused, &*ctx));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(max_diff(streamed, resident), 0.0f);
  // The embedding served as the head: no head group exists, and none was asked for.
  EXPECT_EQ(p.loads, trace_load_order(p, ctx->layout, c.config));
  EXPECT_EQ(p.loads.back(), "norm");
  EXPECT_EQ(last_forward_path(), ForwardPath::Streamed);
  std::thread([] { EXPECT_EQ(last_forward_path(), ForwardPath::Resident); }).join();
}

TEST(RunPrefill, AStreamedDecisionForAnArchitectureWithoutItsOwnForwardFails) {
  ModelConfig config;
  config.arch = "MixtralForCausalLM";
  MemoryPersister p;
  WeightStreamContext ctx;
  ctx.persister = &p;
  ctx.enabled = true;
  ForwardDecision streamed;
  // Set by hand, past select_forward_path, which would have refused this architecture. run_prefill
  // has to refuse it again on its own.
  streamed.path = 1;
  try {
    run_prefill(streamed, tokens_of({1}), WeightMap{}, config, ArchForwardFn{}, &ctx);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "weight-streaming unsupported: architecture 'MixtralForCausalLM' has no streamed "
              "forward that computes its layers");
  }
  // The refusal comes before the first load, so no weights are read for a forward that cannot run.
  EXPECT_TRUE(p.loads.empty());
}

}  // namespace
}  // namespace quon
