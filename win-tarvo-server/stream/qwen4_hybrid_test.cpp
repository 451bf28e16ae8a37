// The experimental hybrid load's admission peak, its split of streamed and dense weights and
// the dense page-in with its progress lines.
#include <gtest/gtest.h>

#include <string>

#include "win-tarvo-server/foundation/mx.h"
#include "win-tarvo-server/stream/prepare_weights.h"

namespace quon {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

TEST(Qwen4Hybrid, PeakFromLayersAndExpertSlots) {
  ASSERT_EQ(moe_stream_config().expert_cap, 8) << "QETA_MOE_ECAP is set in this environment";
  ModelConfig c;
  c.num_hidden_layers = 48;
  c.num_experts_per_tok = 8;
  EXPECT_EQ(qwen4_hybrid_peak_bytes(c), 48ULL * 32 * 2359296 + 4294967296ULL);
  // With one expert per token the cache cap (8) wins over 4 x 1.
  c.num_experts_per_tok = 1;
  EXPECT_EQ(qwen4_hybrid_peak_bytes(c), 48ULL * 8 * 2359296 + 4294967296ULL);
  // Absent counts count as one.
  c.num_hidden_layers = 0;
  c.num_experts_per_tok = 0;
  EXPECT_EQ(qwen4_hybrid_peak_bytes(c), 8ULL * 2359296 + 4294967296ULL);
}

TEST(Qwen4Hybrid, StreamedNames) {
  EXPECT_TRUE(qwen4_hybrid_is_streamed("model.layers.3.mlp.switch_mlp.gate_proj.weight"));
  EXPECT_TRUE(qwen4_hybrid_is_streamed("model.ngram_embedding.shards.0.weight"));
  EXPECT_FALSE(qwen4_hybrid_is_streamed("model.ngram_embedding.proj.weight"));
  EXPECT_FALSE(qwen4_hybrid_is_streamed("model.layers.3.mlp.shared_expert.up_proj.weight"));
}

TEST(Qwen4Hybrid, DensePageInReportsEvery32Tensors) {
  WeightMap w;
  for (int i = 0; i < 100; ++i) {
    w.emplace("model.layers." + std::to_string(i) + ".norm.weight",
              mx::add(mx::array(1.0f), mx::array(static_cast<float>(i))));
  }
  for (int i = 0; i < 3; ++i) {
    w.emplace("model.layers." + std::to_string(i) + ".mlp.switch_mlp.weight",
              mx::add(mx::array(1.0f), mx::array(2.0f)));
  }
  const mx::Device before = mx::default_device();
  CaptureStderr();
  qwen4_materialize_dense(w);
  const std::string err = GetCapturedStderr();
  EXPECT_EQ(mx::default_device(), before);
  // Where the streamed entries fall in the map's order sets the skip counts of the page-in lines.
  int skipped_at[3] = {0, 0, 0}, dense = 0, skipped = 0;
  for (const auto& [name, a] : w) {
    if (qwen4_hybrid_is_streamed(name)) {
      ++skipped;
      continue;
    }
    if (++dense % 32 == 0) skipped_at[dense / 32 - 1] = skipped;
  }
  std::string want;
  for (int k = 0; k < 3; ++k) {
    want += "\r  [qwen4] dense page-in " + std::to_string(32 * (k + 1)) + " (skip " +
            std::to_string(skipped_at[k]) + " streamed)";
  }
  want += "\n[qwen4] dense materialized: 100 tensors, skipped 3 streamed\n";
  EXPECT_EQ(err, want);
  EXPECT_TRUE(w.at("model.layers.7.norm.weight").is_available());
  EXPECT_FALSE(w.at("model.layers.0.mlp.switch_mlp.weight").is_available());
  EXPECT_FLOAT_EQ(w.at("model.layers.7.norm.weight").item<float>(), 8.0f);
}

TEST(Qwen4Hybrid, ModelsWithoutTheBlockAreLeftAlone) {
  ModelLoadState st;
  st.bounded_startup = true;
  EXPECT_FALSE(try_prepare_qwen4_hybrid(st));
  EXPECT_TRUE(st.bounded_startup);
}

}  // namespace
}  // namespace quon
