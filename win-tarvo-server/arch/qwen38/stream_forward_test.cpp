// The streamed Qwen 3.8 forward against the resident one, over the tiny checkpoints of
// testdata/make_qwen38_checkpoint.py held as weight groups in memory as the checkpoint stores
// them: the same logits bit for bit over a prompt and decode steps (tied and untied, with and
// without prefetching), the embedding group fetched once per sequence yet profiled every pass,
// one progress line per layer, and the head's fixed names.
#include "win-tarvo-server/arch/qwen38/stream_forward.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "testkit/shell.h"
#include "testkit/temp_home.h"
#include "win-tarvo-server/arch/qwen38/forward.h"
#include "win-tarvo-server/arch/qwen38/testdata/fixture_cache.h"
#include "win-tarvo-server/generate/arch_flags.h"
#include "win-tarvo-server/generate/arch_registry.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/model/weight_loading.h"
#include "win-tarvo-server/stream/group_keys.h"
#include "win-tarvo-server/stream/testdata/memory_persister.h"
#include "win-tarvo-server/stream/stream_metrics.h"

namespace quon::qwen38 {
namespace {

namespace fs = std::filesystem;

// One name serves as the layout's family and as the registry key under which the streamed forward
// is looked up.
constexpr const char* kArch = "Qwen3_8ForConditionalGeneration";

struct Model {
  ModelConfig config;
  WeightMap weights;  // as the server loads them
  WeightMap stored;   // as the checkpoint stores them, which is what a persister hands out
};

// Loads a variant once per process and hands out the same object afterwards. The map holds
// pointers, so a returned reference stays valid when another variant is added. Both weight maps
// come from one directory, so the two forwards under comparison start from the same checkpoint.
const Model& model(const std::string& variant) {
  static std::map<std::string, std::unique_ptr<Model>> models;
  auto& slot = models[variant];
  if (!slot) {
    // All three generator texts go into the key although only the first script is run here, so an
    // edit to any of them yields a new directory name.
    const std::string key = fixture_cache::sources_key(
        {"make_qwen38_checkpoint.py", "make_qwen35_checkpoint.py", "make_dense_checkpoint.py"});
    const fs::path dir = fixture_cache::cached(
        "qwen38-stream-" + variant, key, [&](const fs::path& scratch, const fs::path&) {
          const fs::path gen =
              testkit::source_dir() / "win-tarvo-server/arch/testdata/make_qwen38_checkpoint.py";
          const std::string cmd = "/usr/bin/python3 " + testkit::shell_quote(gen.string()) + " " +
                                  variant + " " + testkit::shell_quote(scratch.string()) +
                                  " --no-expected";
          // Throwing here leaves the scratch directory without its completion marker and
          // unrenamed, so a failed generation is never taken for a finished fixture.
          if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
        });
    auto m = std::make_unique<Model>();
    m->config = load_config(dir.string());
    m->weights = load_weights(dir.string());
    m->stored = checkpoint_tensors(dir.string());
    // The slot is filled only after all three loads succeeded; if one throws, it stays null and
    // the next call tries again.
    slot = std::move(m);
  }
  return *slot;
}

// Tying follows the configuration here; the tied-layout test overrides that one field afterwards.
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
  // A view may be strided or broadcast; the contiguous copy makes the raw bytes read below run in
  // element order.
  mx::array c = mx::contiguous(a);
  c.eval();
  std::string s = std::string(mx::dtype_name(c.dtype())) + "[";
  for (int d : c.shape()) s += std::to_string(d) + ",";
  // The length is passed explicitly because the data may hold zero bytes. Type and shape come
  // first, so [1, 4] and [4] differ even with equal bytes.
  return s + "]" + std::string(c.data<char>(), c.nbytes());
}

// The order in which a pass loads its groups and also stores its metric rows. Two untied layers
// give embed, layer.0, layer.1, norm, head; a tied head drops the last entry.
std::vector<std::string> groups_of(const ModelConfig& config, bool tied) {
  std::vector<std::string> order{"embed"};
  for (int i = 0; i < config.num_hidden_layers; ++i) order.push_back("layer." + std::to_string(i));
  order.push_back("norm");
  if (!tied) order.push_back("head");
  return order;
}

// Layers are counted from one in the printed text: two layers give "1/2" and then "2/2".
std::string progress_lines(int layers) {
  std::string s;
  for (int i = 1; i <= layers; ++i) {
    s += "[mlx-tarvo] stream layer " + std::to_string(i) + "/" + std::to_string(layers) + "\n";
  }
  return s;
}

const std::vector<int> kPrompt = {5, 17, 3, 99, 42, 250, 7, 311, 64};
const std::vector<int> kDecode = {11, 200, 383, 0};

class Qwen38Stream : public ::testing::Test {
 protected:
  void SetUp() override {
    // The generator runs under this interpreter and needs numpy. The skip returns at once, so the
    // settings below are not made and the test body does not run.
    if (!fs::exists("/usr/lib/python3/dist-packages/numpy/__init__.py")) {
      GTEST_SKIP() << "/usr/bin/python3 with numpy not found";
    }
    // These settings outlive a single test, so each test starts from known values. Sequence 0 is
    // the entry the state checks read later, and the raised reset flag makes the first forward
    // start it empty.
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

// GoogleTest finds this overload by argument type and prints a readable case instead of raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.variant << (c.prefetch ? " prefetch" : "") << (c.resident_embed ? " resident" : "");
}

// Test names may hold only letters, digits and underscores, hence no spaces as in the printer. The
// last case becomes "tied_q4_prefetch_resident".
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  const Case& c = info.param;
  return c.variant + (c.prefetch ? "_prefetch" : "") + (c.resident_embed ? "_resident" : "");
}

class Qwen38StreamVariants : public Qwen38Stream, public ::testing::WithParamInterface<Case> {};

// Through the registry, as the streamed prefill reaches it. The streamed and the resident calls
// alternate on one sequence id, each with its own state. A prompt, decode steps, then a new
// prompt over the reset flag.
TEST_P(Qwen38StreamVariants, PrefillAndDecodeGiveTheResidentLogitsBitForBit) {
  const Case& c = GetParam();
  const Model& m = model(c.variant);
  const ModelConfig& config = m.config;
  const LayerLayout layout = layout_of(config);
  MemoryPersister persister(m.stored, layout);
  const ArchStreamFn* streamed = arch_stream_fn(kArch);
  ASSERT_NE(streamed, nullptr);
  StreamConfig stream;
  stream.prefetch = c.prefetch;
  stream.resident_embed = c.resident_embed;
  wsm::set_enabled(true);
  const std::vector<std::string> order = groups_of(config, layout.tied);
  const uint64_t embed_bytes = wm_nbytes(persister.groups.at("embed"));

  struct Call {
    std::vector<int> ids;
    bool reset;
  };
  // Seven calls: a nine-token prompt, four single-token steps, then a reset with three tokens and
  // one more step.
  std::vector<Call> calls{{kPrompt, true}};
  for (int t : kDecode) calls.push_back({{t}, false});
  calls.push_back({{7, 8, 9}, true});
  calls.push_back({{10}, false});
  for (size_t k = 0; k < calls.size(); ++k) {
    SCOPED_TRACE("call " + std::to_string(k));
    arch_reset_flag() = calls[k].reset;
    const std::string resident = bits(forward(tokens(calls[k].ids), m.weights, config));
    // Raised again because the resident call ran in between and the streamed call must see the
    // same request.
    arch_reset_flag() = calls[k].reset;
    // Capturing starts after the resident call, so only the streamed call's output is compared.
    testing::internal::CaptureStderr();
    const std::string out =
        bits((*streamed)(tokens(calls[k].ids), persister, layout, config, stream));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(arch_reset_flag());
    EXPECT_EQ(out, resident);
    // Text ahead of the first progress line is ignored, but nothing else may follow or come
    // between the lines. With no such line at all, substr throws and the test fails.
    EXPECT_EQ(err.substr(err.find("[mlx-tarvo] stream layer")),
              progress_lines(config.num_hidden_layers));

    // The embedding is fetched by a sequence's first call only (again after a reset).
    std::vector<std::string> loads = order;
    // The first entry is "embed", which a continuing sequence already holds.
    if (!calls[k].reset) loads.erase(loads.begin());
    EXPECT_EQ(persister.take_loads(), loads);

    // Every call has every row, "embed" with the whole group's bytes even when not fetched.
    std::vector<std::string> rows;
    for (const wsm::LayerMetric& row : wsm::rows()) {
      rows.push_back(row.group);
      EXPECT_EQ(row.bytes, wm_nbytes(persister.groups.at(row.group))) << row.group;
      // Layer 0 has no earlier layer that could start its load in the background, so even a
      // prefetching run expects it unprefetched, like the groups that are not layers.
      const bool later_layer = row.group.rfind("layer.", 0) == 0 && row.group != "layer.0";
      EXPECT_EQ(row.prefetched, c.prefetch && later_layer) << row.group;
      EXPECT_GT(row.rss_bytes, 0u);
      if (row.group.rfind("layer.", 0) != 0) {
        EXPECT_EQ(row.compute_s, 0.0) << row.group;
        EXPECT_EQ(row.evict_s, 0.0) << row.group;
      }
    }
    EXPECT_EQ(rows, order);
    // Guards the index below: an empty store ends the test instead of reading past the end.
    ASSERT_FALSE(wsm::rows().empty());
    EXPECT_EQ(wsm::rows()[0].bytes, embed_bytes);
    EXPECT_GT(wsm::prefill_s(), 0.0);
  }
  const StreamSeqState& state = stream_seq_states().at(0);
  // The reset dropped the 9 + 4 = 13 earlier positions, leaving 3 + 1 = 4.
  EXPECT_EQ(state.pos, 4);
  EXPECT_TRUE(state.embed_loaded);
  EXPECT_EQ(wm_nbytes(state.embed_weights), embed_bytes);
}

INSTANTIATE_TEST_SUITE_P(Variants, Qwen38StreamVariants,
                         ::testing::Values(Case{"q4", false, false}, Case{"q4", true, false},
                                           Case{"tied_q4", false, false},
                                           Case{"tied_q4", true, true}),
                         case_name);

TEST_F(Qwen38Stream, WithoutMetricsTheLogitsStayLazyAndNoRowsAreKept) {
  const Model& m = model("q4");
  const LayerLayout layout = layout_of(m.config);
  MemoryPersister persister(m.stored, layout);
  wsm::set_enabled(true);
  wsm::reset();
  // A marker row is planted while metrics are on, then they are switched off. If the streamed call
  // cleared the store or added rows, the checks at the end would see it.
  wsm::record(wsm::LayerMetric{"earlier", 0, 0, 0, 0, false, 0});
  wsm::set_enabled(false);
  testing::internal::CaptureStderr();
  const mx::array logits =
      stream_forward(tokens(kPrompt), persister, layout, m.config, StreamConfig{});
  testing::internal::GetCapturedStderr();
  // This must come before anything that reads values, since reading would evaluate the array. The
  // shape is known without evaluation.
  EXPECT_FALSE(logits.is_available());
  EXPECT_EQ(logits.shape(), (mx::Shape{m.config.vocab_size}));
  ASSERT_EQ(wsm::rows().size(), 1u);
  EXPECT_EQ(wsm::rows()[0].group, "earlier");
}

// A layout that ties the head serves it from the embedding group under the checkpoint's fixed
// names: an untied configuration needs the separate head in that group.
TEST_F(Qwen38Stream, ATiedLayoutTakesTheHeadFromTheEmbeddingGroup) {
  const Model& m = model("q4");
  ASSERT_FALSE(m.config.tie_word_embeddings);
  LayerLayout layout = layout_of(m.config);
  layout.tied = true;
  arch_reset_flag() = true;
  // The reference uses the loaded weights, which the edits below never touch, so it holds for both
  // passes.
  const std::string resident = bits(forward(tokens(kPrompt), m.weights, m.config));
  for (const bool head_in_embed : {false, true}) {
    SCOPED_TRACE(head_in_embed ? "head in the embedding group" : "no head");
    // A fresh persister per pass keeps one pass's edits to the groups out of the next.
    MemoryPersister persister(m.stored, layout);
    WeightMap& embed = persister.groups.at("embed");
    // Inserting or replacing in one pass and erasing in the other fixes the group's content
    // whatever it held at first.
    for (const auto& [name, a] : m.stored) {
      if (name.rfind("language_model.lm_head.", 0) != 0) continue;
      if (head_in_embed) {
        embed.insert_or_assign(name, a);
      } else {
        embed.erase(name);
      }
    }
    arch_reset_flag() = true;
    testing::internal::CaptureStderr();
    try {
      const std::string out =
          bits(stream_forward(tokens(kPrompt), persister, layout, m.config, StreamConfig{}));
      // The capture has to end on both paths, because GoogleTest allows only one stderr capture at
      // a time.
      testing::internal::GetCapturedStderr();
      // Getting this far without a head in the group is a failure; the handler below makes the
      // opposite check.
      EXPECT_TRUE(head_in_embed);
      EXPECT_EQ(out, resident);
      const std::vector<std::string> loads = persister.take_loads();
      EXPECT_EQ(std::count(loads.begin(), loads.end(), "head"), 0);
    } catch (const std::runtime_error& e) {
      testing::internal::GetCapturedStderr();
      EXPECT_FALSE(head_in_embed);
      EXPECT_STREQ(e.what(), "untied Qwen 3.8 checkpoint is missing language_model.lm_head.weight");
    }
  }
}

}  // namespace
}  // namespace quon::qwen38
