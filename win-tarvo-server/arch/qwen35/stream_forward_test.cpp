// The dense hybrid model streamed group by group against its resident forward, over the tiny
// checkpoints of testdata/make_qwen35_checkpoint.py held as weight groups in memory, their
// tensors as the checkpoint stores them (convolution kernels (channels, 1, K)): the same
// logits bit for bit over a prompt and decode steps (tied and untied heads, 4-bit and 1-bit
// embeddings, with and without prefetching), the groups in load order with their metric rows,
// the sequence rules (reset, separate ids, a changed layer count) and the failures.
#include "win-tarvo-server/arch/qwen35/stream_forward.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "testkit/shell.h"
#include "testkit/temp_home.h"
#include "win-tarvo-server/arch/qwen35/forward.h"
#include "win-tarvo-server/generate/arch_flags.h"
#include "win-tarvo-server/generate/arch_registry.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/model/weight_loading.h"
#include "win-tarvo-server/stream/group_keys.h"
#include "win-tarvo-server/stream/testdata/memory_persister.h"
#include "win-tarvo-server/stream/stream_metrics.h"

namespace quon::qwen35 {
namespace {

namespace fs = std::filesystem;

constexpr const char* kArch = "Qwen3_5ForConditionalGeneration";

struct Model {
  ModelConfig config;
  WeightMap weights;  // as the server loads them
  WeightMap stored;   // as the checkpoint stores them, which is what a persister hands out
};

// One generated checkpoint per variant for the whole program.
const Model& model(const std::string& variant) {
  static testkit::TempDir tmp("qwen35-stream");
  static std::map<std::string, std::unique_ptr<Model>> models;
  auto& slot = models[variant];
  if (!slot) {
    const fs::path dir = tmp.path() / variant;
    const fs::path gen =
        testkit::source_dir() / "win-tarvo-server/arch/testdata/make_qwen35_checkpoint.py";
    const std::string cmd = "/usr/bin/python3 " + testkit::shell_quote(gen.string()) + " " +
                            variant + " " + testkit::shell_quote(dir.string()) + " --no-expected";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
    auto m = std::make_unique<Model>();
    m->config = load_config(dir.string());
    m->weights = load_weights(dir.string());
    m->stored = checkpoint_tensors(dir.string());
    slot = std::move(m);
  }
  return *slot;
}

// The checkpoint's own names, as an architecture pack gives them.
LayerLayout layout_of(const ModelConfig& config) {
  LayerLayout l;
  l.family = kArch;
  l.layer_prefix = "language_model.model.layers.";
  l.embed = "language_model.model.embed_tokens";
  l.final_norm = "language_model.model.norm";
  l.lm_head = "language_model.lm_head";
  l.tied = config.tie_word_embeddings;
  l.streamable = true;
  return l;
}

using stream_test::MemoryPersister;

mx::array tokens(const std::vector<int>& ids) {
  return mx::array(ids, {static_cast<int>(ids.size())}, mx::int32);
}

// Type, shape and bytes.
std::string bits(const mx::array& a) {
  mx::array c = mx::contiguous(a);
  c.eval();
  std::string s = std::string(mx::dtype_name(c.dtype())) + "[";
  for (int d : c.shape()) s += std::to_string(d) + ",";
  return s + "]" + std::string(c.data<char>(), c.nbytes());
}

std::vector<std::string> load_order(const ModelConfig& config, bool tied) {
  std::vector<std::string> order{"embed"};
  for (int i = 0; i < config.num_hidden_layers; ++i) order.push_back("layer." + std::to_string(i));
  order.push_back("norm");
  if (!tied) order.push_back("head");
  return order;
}

const std::vector<int> kPrompt = {5, 17, 3, 99, 42, 250, 7, 311, 64};
const std::vector<int> kDecode = {11, 200, 383, 0};

class Qwen35Stream : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "/usr/bin/python3 with numpy not found";
    }
    arch_active_seq() = 0;
    arch_reset_flag() = true;
    arch_all_logits_flag() = false;
    arch_draft_exit_layer() = -1;
    wsm::set_enabled(false);
  }
  void TearDown() override {
    wsm::set_enabled(false);
    arch_active_seq() = 0;
  }
};

struct Case {
  std::string variant;
  bool prefetch;
  bool resident_embed;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.variant << (c.prefetch ? " prefetch" : "") << (c.resident_embed ? " resident" : "");
}

class Qwen35StreamVariants : public Qwen35Stream, public ::testing::WithParamInterface<Case> {};

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  return info.param.variant + (info.param.prefetch ? "_prefetch" : "") +
         (info.param.resident_embed ? "_resident" : "");
}

// Through the registry, as the streamed prefill path reaches it. The streamed and the resident
// calls alternate on one sequence id, so neither sees the other's caches.
TEST_P(Qwen35StreamVariants, PrefillAndDecodeGiveTheResidentLogitsBitForBit) {
  const Case& c = GetParam();
  const Model& m = model(c.variant);
  const LayerLayout layout = layout_of(m.config);
  MemoryPersister persister(m.stored, layout);
  const ArchStreamFn* streamed = arch_stream_fn(kArch);
  ASSERT_NE(streamed, nullptr);
  StreamConfig stream;
  stream.prefetch = c.prefetch;
  stream.resident_embed = c.resident_embed;
  wsm::set_enabled(true);
  const std::vector<std::string> order = load_order(m.config, layout.tied);

  std::vector<std::vector<int>> calls{kPrompt};
  for (int t : kDecode) calls.push_back({t});
  for (size_t k = 0; k < calls.size(); ++k) {
    arch_reset_flag() = k == 0;
    const std::string resident = bits(forward(tokens(calls[k]), m.weights, m.config));
    arch_reset_flag() = k == 0;
    const std::string out =
        bits((*streamed)(tokens(calls[k]), persister, layout, m.config, stream));
    EXPECT_FALSE(arch_reset_flag());
    EXPECT_EQ(out, resident) << "call " << k;
    EXPECT_EQ(persister.take_loads(), order) << "call " << k;

    // The rows of this call only, in load order; a row's bytes are its group's.
    std::vector<std::string> groups;
    for (const wsm::LayerMetric& row : wsm::rows()) {
      groups.push_back(row.group);
      EXPECT_EQ(row.bytes, wm_nbytes(persister.groups.at(row.group))) << row.group;
      const bool later_layer = row.group.rfind("layer.", 0) == 0 && row.group != "layer.0";
      EXPECT_EQ(row.prefetched, c.prefetch && later_layer) << row.group;
      EXPECT_GT(row.rss_bytes, 0u);
      if (row.group.rfind("layer.", 0) != 0) {
        EXPECT_EQ(row.compute_s, 0.0) << row.group;
      }
    }
    EXPECT_EQ(groups, order) << "call " << k;
    EXPECT_GT(wsm::prefill_s(), 0.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, Qwen35StreamVariants,
                         ::testing::Values(Case{"bf16_q4", false, false},
                                           Case{"bf16_q4", true, false},
                                           Case{"untied_q4", false, false},
                                           Case{"untied_q4", true, true},
                                           Case{"embed1", true, false}),
                         case_name);

TEST_F(Qwen35Stream, WithoutMetricsTheLogitsStayLazyAndNoRowsAreKept) {
  const Model& m = model("untied_q4");
  const LayerLayout layout = layout_of(m.config);
  MemoryPersister persister(m.stored, layout);
  wsm::set_enabled(true);
  wsm::reset();
  wsm::record(wsm::LayerMetric{"earlier", 0, 0, 0, 0, false, 0});
  wsm::set_enabled(false);
  mx::array logits = stream_forward(tokens(kPrompt), persister, layout, m.config, StreamConfig{});
  EXPECT_FALSE(logits.is_available());
  EXPECT_EQ(logits.shape(), (mx::Shape{m.config.vocab_size}));
  ASSERT_EQ(wsm::rows().size(), 1u);  // nothing recorded, nothing reset
  EXPECT_EQ(wsm::rows()[0].group, "earlier");
}

// Two sequences interleaved call by call, and a reset of one of them, against the resident
// forward doing the same.
TEST_F(Qwen35Stream, SequencesKeepTheirOwnStateAndAResetStartsOver) {
  const Model& m = model("bf16_q4");
  const LayerLayout layout = layout_of(m.config);
  MemoryPersister persister(m.stored, layout);
  struct Call {
    uint64_t seq;
    bool reset;
    std::vector<int> ids;
  };
  const std::vector<Call> calls = {{1, true, {5, 17, 3}}, {2, true, {99, 42}}, {1, false, {7}},
                                   {2, false, {8, 9}},    {1, true, {250}},    {2, false, {10}},
                                   {1, false, {12}}};
  for (size_t k = 0; k < calls.size(); ++k) {
    const Call& c = calls[k];
    arch_active_seq() = c.seq;
    arch_reset_flag() = c.reset;
    const std::string resident = bits(forward(tokens(c.ids), m.weights, m.config));
    arch_reset_flag() = c.reset;
    const std::string out =
        bits(stream_forward(tokens(c.ids), persister, layout, m.config, StreamConfig{}));
    EXPECT_EQ(out, resident) << "call " << k;
  }
}

// A configuration of another layer count empties every layer and continues the position, as
// the resident forward does: here the first three layers run after the whole model did, and
// would answer otherwise over the prompt's caches.
TEST_F(Qwen35Stream, AnotherLayerCountEmptiesTheLayersAsTheResidentForwardDoes) {
  const Model& m = model("untied_q4");
  const LayerLayout layout = layout_of(m.config);
  MemoryPersister persister(m.stored, layout);
  ModelConfig fewer = m.config;
  fewer.num_hidden_layers = 3;
  StreamConfig stream;
  stream.prefetch = true;
  arch_reset_flag() = true;
  (void)bits(forward(tokens(kPrompt), m.weights, m.config));
  const std::string resident = bits(forward(tokens({7, 8}), m.weights, fewer));
  arch_reset_flag() = true;
  (void)bits(stream_forward(tokens(kPrompt), persister, layout, m.config, stream));
  (void)persister.take_loads();
  EXPECT_EQ(bits(stream_forward(tokens({7, 8}), persister, layout, fewer, stream)), resident);
  EXPECT_EQ(persister.take_loads(), load_order(fewer, false));
}

TEST_F(Qwen35Stream, OneLayerWithPrefetchRequestsNoBackgroundLoad) {
  const Model& m = model("bf16_q4");
  const LayerLayout layout = layout_of(m.config);
  MemoryPersister persister(m.stored, layout);
  ModelConfig one = m.config;
  one.num_hidden_layers = 1;
  StreamConfig stream;
  stream.prefetch = true;
  wsm::set_enabled(true);
  arch_reset_flag() = true;
  const std::string resident = bits(forward(tokens(kPrompt), m.weights, one));
  arch_reset_flag() = true;
  EXPECT_EQ(bits(stream_forward(tokens(kPrompt), persister, layout, one, stream)), resident);
  EXPECT_EQ(persister.take_loads(), (std::vector<std::string>{"embed", "layer.0", "norm"}));
  ASSERT_EQ(wsm::rows().size(), 3u);
  EXPECT_FALSE(wsm::rows()[1].prefetched);
}

// Errors of loads (on the calling thread or in the background) and missing tensors reach the
// caller as raised, the default device unchanged; a reset gives the sequence a clean start.
TEST_F(Qwen35Stream, FailuresPropagateAndAResetRecovers) {
  const Model& m = model("bf16_q4");
  const LayerLayout layout = layout_of(m.config);
  struct Failure {
    std::string what;
    std::string group;       // loading this group fails, when set
    std::string drop;        // this tensor is taken out of its group, when set
    std::string drop_group;  // the group it lives in
    bool prefetch;
    std::string message;
  };
  const std::string L2 = "language_model.model.layers.2";
  const mx::Device device = mx::default_device();
  const std::vector<Failure> failures = {
      {"a layer load on the calling thread", "layer.2", "", "", false, "cannot read layer.2"},
      {"a background load", "layer.2", "", "", true, "cannot read layer.2"},
      {"a missing layer norm", "", L2 + ".post_attention_layernorm.weight", "layer.2", true,
       "unordered_map::at"},
      {"a missing final norm", "", "language_model.model.norm.weight", "norm", false,
       "unordered_map::at"},
      {"an embedding without scales", "", "language_model.model.embed_tokens.scales", "embed",
       false, "unordered_map::at"},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.what);
    MemoryPersister persister(m.stored, layout);
    StreamConfig stream;
    stream.prefetch = f.prefetch;
    arch_reset_flag() = true;
    (void)bits(stream_forward(tokens({5, 17}), persister, layout, m.config, stream));
    persister.fail_on = f.group;
    if (!f.drop.empty()) {
      ASSERT_EQ(persister.groups.at(f.drop_group).erase(f.drop), 1u);
    }
    try {
      (void)stream_forward(tokens({3}), persister, layout, m.config, stream);
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(f.message), std::string::npos) << e.what();
    }
    EXPECT_EQ(mx::default_device(), device);
    persister.fail_on.clear();
  }
  // After a failure, the reset flag gives a clean start again.
  MemoryPersister persister(m.stored, layout);
  arch_reset_flag() = true;
  const std::string resident = bits(forward(tokens({5, 17, 3}), m.weights, m.config));
  persister.fail_on = "layer.1";
  arch_reset_flag() = true;
  EXPECT_THROW(stream_forward(tokens({5, 17}), persister, layout, m.config, StreamConfig{}),
               std::runtime_error);
  persister.fail_on.clear();
  arch_reset_flag() = true;
  EXPECT_EQ(bits(stream_forward(tokens({5, 17, 3}), persister, layout, m.config, StreamConfig{})),
            resident);
}

TEST_F(Qwen35Stream, TokenArraysOfOtherShapesAreRefusedBeforeAnythingChanges) {
  const Model& m = model("bf16_q4");
  const LayerLayout layout = layout_of(m.config);
  MemoryPersister persister(m.stored, layout);
  arch_reset_flag() = true;
  const std::string resident = bits(forward(tokens({5, 17, 3}), m.weights, m.config));
  arch_reset_flag() = true;
  (void)bits(stream_forward(tokens({5, 17}), persister, layout, m.config, StreamConfig{}));
  (void)persister.take_loads();
  arch_reset_flag() = true;
  for (const mx::array& bad : {mx::zeros({0}, mx::int32), mx::zeros({1, 1}, mx::int32)}) {
    EXPECT_THROW(stream_forward(bad, persister, layout, m.config, StreamConfig{}),
                 std::invalid_argument);
  }
  EXPECT_TRUE(persister.take_loads().empty());
  EXPECT_TRUE(arch_reset_flag());
  arch_reset_flag() = false;
  EXPECT_EQ(bits(stream_forward(tokens({3}), persister, layout, m.config, StreamConfig{})),
            resident);
}

TEST_F(Qwen35Stream, MaterializeEvaluatesOnTheHostAndRestoresTheDefaults) {
  const mx::Device before = mx::default_device();
  const mx::Stream stream_before = mx::default_stream(before);
  WeightMap weights;
  weights.insert_or_assign("a", mx::add(mx::ones({3}, mx::float32), mx::ones({3}, mx::float32)));
  weights.insert_or_assign("b", mx::zeros({2, 2}, mx::bfloat16));
  materialize(weights);
  for (const auto& [name, a] : weights) EXPECT_TRUE(a.is_available()) << name;
  EXPECT_EQ(wm_nbytes(weights), 3u * 4u + 4u * 2u);
  EXPECT_EQ(mx::default_device(), before);
  EXPECT_EQ(mx::default_stream(before), stream_before);
  materialize(WeightMap{});
  EXPECT_EQ(wm_nbytes(WeightMap{}), 0u);
}

}  // namespace
}  // namespace quon::qwen35
