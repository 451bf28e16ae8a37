// The Qwen4Exp expert block on a generated two-shard checkpoint against the float64
// transcription: routing, chunking by the expert cap (also from the settings, in a fresh child),
// experts read once per call from their shard rows, the route trace and its failures, the stacked
// tensors never evaluated, and a reload to another checkpoint that gets a cache of its own.
#include "win-tarvo-server/arch/qwen4exp/moe_block.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "testkit/scoped_env.h"
#include "win-tarvo-server/arch/qwen4exp/shard_index.h"
#include "win-tarvo-server/arch/qwen4exp/testdata/moe_ple.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/stream/prepare_weights.h"

namespace quon::qwen4exp {
namespace {

namespace fs = std::filesystem;
using blocks::diff;
using blocks::rows;
using test_arrays::error_of;
using testkit::ScopedEnv;

const std::string& kL = moe_ple::kMoePrefix;
const std::string kMlp = moe_ple::kMoePrefix + ".mlp";
constexpr int kLayer = moe_ple::kMoeLayer;

std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> out;
  std::istringstream in(testkit::read_file(file));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Runs the model-load hooks as a load does, then stops the load before it reads any weight.
void load_model(const fs::path& dir) {
  set_arch_lookup([](const std::string&) { throw std::logic_error("stop"); });
  ModelLoadState st;
  st.config.arch = "Qwen4ExpForConditionalGeneration";
  st.model_dir = dir.string();
  EXPECT_THROW(prepare_model_weights(st), std::logic_error);
  set_arch_lookup(nullptr);
  set_loaded_model_dir(dir.string());
}

class Qwen4ExpMoe : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!blocks::have_torch()) GTEST_SKIP() << "/usr/bin/python3 with numpy and torch not found";
    a_ = moe_ple::fixture_dir() / "ckpt_a";
    b_ = moe_ple::fixture_dir() / "ckpt_b";
    w_ = moe_ple::checkpoint(a_);
    reset_expert_cache();
    clear_shard_tables();
    set_loaded_model_dir(a_.string());
  }
  void TearDown() override {
    reset_expert_cache();
    clear_shard_tables();
    set_loaded_model_dir("");
  }
  void expect_stacks_unevaluated(const WeightMap& w) {
    int n = 0;
    for (const auto& [name, a] : w) {
      if (name.find(".switch_mlp.") == std::string::npos) continue;
      EXPECT_FALSE(a.is_available()) << name;
      ++n;
    }
    EXPECT_EQ(n, 9);
  }
  fs::path a_, b_;
  WeightMap w_;
  testkit::TempDir tmp_;
};

TEST_F(Qwen4ExpMoe, RouteChoosesTheLargestLogitsAndTheirWeightsSumToOne) {
  const Route r = route(moe_ple::get("moe.x"), w_, kMlp, moe_ple::config());
  EXPECT_EQ(r.ids.dtype(), mx::int32);
  EXPECT_EQ(r.weights.dtype(), mx::float32);
  EXPECT_EQ(r.ids.shape(), (mx::Shape{5, 8}));
  EXPECT_EQ(test_arrays::values(r.ids), test_arrays::values(moe_ple::get("moe.ids")));
  EXPECT_LT(diff(r.weights, moe_ple::get("moe.weights")), 1e-5);
  for (double s : test_arrays::values(mx::sum(r.weights, -1))) EXPECT_NEAR(s, 1.0, 1e-6);
  // A router input of another type still routes in float32, to the same experts.
  const Route h =
      route(mx::astype(moe_ple::get("moe.x"), mx::float16), w_, kMlp, moe_ple::config());
  EXPECT_EQ(h.weights.dtype(), mx::float32);
  for (double s : test_arrays::values(mx::sum(h.weights, -1))) EXPECT_NEAR(s, 1.0, 1e-6);
}

TEST_F(Qwen4ExpMoe, BlockMatchesTheReferenceInChunksOfTheCap) {
  if (moe_stream_config().expert_cap > 32) GTEST_SKIP() << "QETA_MOE_ECAP is set above 32";
  const ModelConfig config = moe_ple::config();
  const mx::array& x = moe_ple::get("moe.x");
  const fs::path trace = tmp_.path() / "route.jsonl";
  ScopedEnv env("QETA_ROUTE_TRACE", trace.c_str());
  // k 8, cap 32, 5 tokens: chunks of 4 and 1 tokens, one trace line each.
  EXPECT_EQ(expert_cap(config), 32);
  const mx::array y = moe_block(x, w_, kL, kLayer, config);
  EXPECT_EQ(y.shape(), (mx::Shape{5, 64}));
  EXPECT_EQ(y.dtype(), mx::float32);
  EXPECT_LT(diff(y, moe_ple::get("moe.expected")), 1e-4);
  std::vector<std::string> lines = lines_of(trace);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(std::count(lines[0].begin(), lines[0].end(), ','), 32);  // "layer" + 32 ids
  EXPECT_EQ(std::count(lines[1].begin(), lines[1].end(), ','), 8);
  EXPECT_EQ(lines[0].rfind("{\"layer\":3,\"ids\":[", 0), 0u);
  EXPECT_EQ(expert_cache(w_, config).capacity(), 32);

  // Unchunked, and the two terms on their own.
  const Route r = route(x, w_, kMlp, config);
  ExpertCache& cache = expert_cache(w_, config);
  const mx::array whole = routed_chunked(x, r, cache, 40, kLayer, config);
  EXPECT_LT(diff(whole, moe_ple::get("moe.routed")), 1e-4);
  EXPECT_EQ(lines_of(trace).size(), 3u);
  EXPECT_LT(diff(shared_expert(x, w_, kMlp, config), moe_ple::get("moe.shared")), 1e-4);
  // A cap below k still moves one token at a time.
  EXPECT_LT(diff(routed_chunked(x, r, cache, 3, kLayer, config), moe_ple::get("moe.routed")), 1e-4);
  EXPECT_EQ(lines_of(trace).size(), 8u);
  expect_stacks_unevaluated(w_);
}

TEST_F(Qwen4ExpMoe, SharedChoicesAreReadOnceAndTheTraceLineListsIdsInRowOrder) {
  const ModelConfig config = moe_ple::config();
  const fs::path trace = tmp_.path() / "route.jsonl";
  ScopedEnv env("QETA_ROUTE_TRACE", trace.c_str());
  ExpertCache& cache = expert_cache(w_, config);
  // Three tokens choosing 12 and 7, 40 and 1, then 12 and 40 again: four experts read.
  const Route hand{moe_ple::get("moe.hand_ids"), moe_ple::get("moe.hand_weights")};
  const mx::array y =
      routed_experts(rows(moe_ple::get("moe.x"), 0, 3), hand, cache, kLayer, config);
  EXPECT_LT(diff(y, moe_ple::get("moe.hand_routed")), 1e-4);
  EXPECT_EQ(cache.misses, 4u);
  EXPECT_EQ(cache.held(kLayer), 4);
  // Two tokens, k = 2: experts 12 and 7, then 40 and 1; all served from the cache.
  const Route two{rows(hand.ids, 0, 2), rows(hand.weights, 0, 2)};
  routed_experts(rows(moe_ple::get("moe.x"), 0, 2), two, cache, kLayer, config);
  EXPECT_EQ(cache.misses, 4u);
  const std::vector<std::string> lines = lines_of(trace);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "{\"layer\":3,\"ids\":[12,7,40,1,12,40]}");
  EXPECT_EQ(lines[1], "{\"layer\":3,\"ids\":[12,7,40,1]}");
  EXPECT_TRUE(lines[1].ends_with("12,7,40,1]}"));
  expect_stacks_unevaluated(w_);
}

TEST_F(Qwen4ExpMoe, TraceAndLoaderFailuresNameTheirCause) {
  const ModelConfig config = moe_ple::config();
  const Route hand{moe_ple::get("moe.hand_ids"), moe_ple::get("moe.hand_weights")};
  const mx::array x = rows(moe_ple::get("moe.x"), 0, 3);
  ExpertCache& cache = expert_cache(w_, config);
  {
    ScopedEnv env("QETA_ROUTE_TRACE", (tmp_.path() / "no-such-dir/route.jsonl").c_str());
    EXPECT_EQ(error_of([&] { routed_experts(x, hand, cache, kLayer, config); }),
              "QETA_ROUTE_TRACE: cannot open output");
  }
  if (fs::exists("/dev/full")) {
    ScopedEnv env("QETA_ROUTE_TRACE", "/dev/full");
    EXPECT_EQ(error_of([&] { routed_experts(x, hand, cache, kLayer, config); }),
              "QETA_ROUTE_TRACE: write failed");
  }
  EXPECT_EQ(cache.misses, 0u);
  // Listed by the shard index but not in the map; absent from the index altogether.
  WeightMap w = w_;
  w.erase(kMlp + ".switch_mlp.gate_proj.weight");
  ExpertCache& c2 = expert_cache(w, config);
  EXPECT_EQ(error_of([&] { routed_experts(x, hand, c2, kLayer, config); }),
            "weight missing: " + kMlp + ".switch_mlp.gate_proj.weight");
  EXPECT_THROW(routed_experts(x, hand, c2, 5, config), std::out_of_range);
}

// The settings are read once per process, so each cap runs in a fresh child.
TEST_F(Qwen4ExpMoe, TheConfiguredCapSetsTheChunksInAChild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Row {
    const char* ecap;
    int cap;
    int tokens;
    std::vector<size_t> chunk_ids;
  };
  for (const Row& r :
       {Row{nullptr, 32, 5, {32, 8}}, Row{"100", 100, 13, {96, 8}}, Row{"0", 32, 4, {32}}}) {
    EXPECT_EXIT(
        {
          if (r.ecap != nullptr) {
            setenv("QETA_MOE_ECAP", r.ecap, 1);
          } else {
            unsetenv("QETA_MOE_ECAP");
          }
          const fs::path trace = tmp_.path() / "child.jsonl";
          setenv("QETA_ROUTE_TRACE", trace.c_str(), 1);
          const ModelConfig config = moe_ple::config();
          std::vector<mx::array> parts;
          for (int t = 0; t < r.tokens; t += 5) parts.push_back(moe_ple::get("moe.x"));
          const mx::array x = rows(mx::concatenate(parts, 0), 0, r.tokens);
          const mx::array y = moe_block(x, w_, kL, kLayer, config);
          bool ok = expert_cap(config) == r.cap && expert_cache(w_, config).capacity() == r.cap;
          const std::vector<std::string> lines = lines_of(trace);
          ok = ok && lines.size() == r.chunk_ids.size();
          for (size_t i = 0; ok && i < lines.size(); ++i) {
            ok = static_cast<size_t>(std::count(lines[i].begin(), lines[i].end(), ',')) ==
                 r.chunk_ids[i];
          }
          ok = ok && diff(rows(y, 0, std::min(r.tokens, 5)),
                          rows(moe_ple::get("moe.expected"), 0, std::min(r.tokens, 5))) < 1e-4;
          std::fprintf(stderr, "%s\n", ok ? "chunks-ok" : "chunks-wrong");
          std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "chunks-ok")
        << (r.ecap ? r.ecap : "unset");
  }
}

TEST_F(Qwen4ExpMoe, AReloadGivesTheNextModelAnEmptyCacheOfItsOwnSize) {
  if (moe_stream_config().expert_cap > 8) GTEST_SKIP() << "QETA_MOE_ECAP is set above 8";
  const mx::array& x = moe_ple::get("moe.x");
  const mx::array ya = moe_block(x, w_, kL, kLayer, moe_ple::config(2));
  EXPECT_LT(diff(ya, moe_ple::get("moe.expected_a_k2")), 1e-4);
  EXPECT_EQ(expert_cache(w_, moe_ple::config(2)).capacity(), 8);
  EXPECT_GT(expert_cache(w_, moe_ple::config(2)).held(kLayer), 0);
  // The second checkpoint has experts of the same layer and ids: none of the first model's is
  // served after the load.
  load_model(b_);
  const WeightMap wb = moe_ple::checkpoint(b_);
  const mx::array yb = moe_block(x, wb, kL, kLayer, moe_ple::config(2));
  EXPECT_LT(diff(yb, moe_ple::get("moe.expected_b_k2")), 1e-4);
  // Loaded again with 8 experts per token, the cache is made anew with 32 slots per layer.
  load_model(b_);
  ExpertCache& cache = expert_cache(wb, moe_ple::config(8));
  EXPECT_EQ(cache.capacity(), 32);
  EXPECT_EQ(cache.held(kLayer), 0);
  // Once the server lets go of the map, the loader no longer reads through it.
  run_weights_release_hooks();
  const Route hand{moe_ple::get("moe.hand_ids"), moe_ple::get("moe.hand_weights")};
  EXPECT_EQ(
      error_of([&] { routed_experts(rows(x, 0, 3), hand, cache, kLayer, moe_ple::config()); }),
      "weight missing: " + kMlp + ".switch_mlp.gate_proj.weight");
  expect_stacks_unevaluated(wb);
}

TEST_F(Qwen4ExpMoe, ModelPreparationLeavesTheStacksAsLazyLoads) {
  WeightMap w = moe_ple::checkpoint(a_);
  qwen4_materialize_dense(w);
  int dense = 0;
  for (const auto& [name, a] : w) {
    if (qwen4_hybrid_is_streamed(name)) {
      EXPECT_FALSE(a.is_available()) << name;
    } else {
      EXPECT_TRUE(a.is_available()) << name;
      ++dense;
    }
  }
  EXPECT_GT(dense, 0);
  expect_stacks_unevaluated(w);
}

}  // namespace
}  // namespace quon::qwen4exp
