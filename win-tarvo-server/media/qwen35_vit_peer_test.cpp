// The vision tower against a torch transcription on generated weights (D 64, two blocks, a
// 16 x 16 position grid, merge 2, temporal patch 2): a still image and a six-frame clip, the
// block count, a tower without blocks, an over-wide grid, the row count of a large grid, the
// ignored spec and the missing-weight text.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "win-tarvo-server/media/qwen35_vit.h"
#include "win-tarvo-server/media/testdata/raw_tensors.h"

namespace quon {
namespace {

class VitPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { all_ = new WeightMap(testraw::run_reference("vit_reference.py")); }
  static void TearDownTestSuite() { delete all_; }

  static WeightMap weights() {
    WeightMap w;
    for (const auto& [name, a] : *all_) {
      if (name.rfind("vision_tower.", 0) == 0) w.emplace(name, a);
    }
    return w;
  }
  static const mx::array& t(const std::string& name) { return all_->at(name); }

  static void expect_close(const mx::array& got, const mx::array& want) {
    testraw::expect_close(got, want);
  }
  static WeightMap* all_;
};
WeightMap* VitPeer::all_ = nullptr;

TEST_F(VitPeer, StillImageAndClipEqualTheTorchTower) {
  const WeightMap w = weights();
  const qwen35_vit::TowerGeom g = qwen35_vit::derive_tower_geom(w);
  EXPECT_EQ(g.hidden_size, 64);
  EXPECT_EQ(g.temporal_patch, 2);
  EXPECT_EQ(g.patch_h, 4);
  EXPECT_EQ(g.patch_w, 4);
  EXPECT_EQ(g.in_channels, 3);
  EXPECT_EQ(g.pos_side, 16);
  EXPECT_EQ(g.depth, 2);
  EXPECT_EQ(g.merge, 2);
  EXPECT_EQ(g.num_heads, 16);
  const VisionEncoderResult still = qwen35_vit::forward(t("in.still"), VisionSpec{}, w);
  EXPECT_EQ(still.num_tokens, 24);  // one temporal patch of 8 x 12 patches, merged 2 x 2
  expect_close(still.embeddings, t("out.still"));
  const VisionEncoderResult clip = qwen35_vit::forward(t("in.video"), VisionSpec{}, w);
  EXPECT_EQ(clip.num_tokens, 48);  // three temporal patches of 4 x 4 merged rows
  expect_close(clip.embeddings, t("out.video"));
  // The spec is not consulted.
  VisionSpec other = VisionRegistry::instance().get("qwen2_5_vl");
  other.patch_size = 7;
  other.spatial_merge_size = 4;
  const VisionEncoderResult again = qwen35_vit::forward(t("in.still"), other, w);
  mx::array a = mx::contiguous(again.embeddings);
  mx::array b = mx::contiguous(still.embeddings);
  mx::eval(a, b);
  EXPECT_EQ(std::memcmp(a.data<float>(), b.data<float>(), a.nbytes()), 0);
}

TEST_F(VitPeer, BlocksCountFromZeroUntilTheFirstGap) {
  WeightMap w = weights();
  // Block 1 moved to index 3: blocks 0 and 3 exist, so the tower has one block.
  std::vector<std::pair<std::string, mx::array>> moved;
  for (auto it = w.begin(); it != w.end();) {
    if (it->first.rfind("vision_tower.blocks.1.", 0) == 0) {
      moved.emplace_back("vision_tower.blocks.3." + it->first.substr(22), it->second);
      it = w.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [n, a] : moved) w.emplace(n, a);
  EXPECT_EQ(qwen35_vit::derive_tower_geom(w).depth, 1);
  // With 0, 1 and 3 present the depth is 2 and block 3 is ignored.
  WeightMap three = weights();
  for (auto& [n, a] : moved) three.emplace(n, a);
  EXPECT_EQ(qwen35_vit::derive_tower_geom(three).depth, 2);
  expect_close(qwen35_vit::forward(t("in.still"), VisionSpec{}, three).embeddings, t("out.still"));
  // No blocks at all: patches, positions and the merger alone.
  WeightMap none = weights();
  std::erase_if(none, [](const auto& e) { return e.first.rfind("vision_tower.blocks.", 0) == 0; });
  EXPECT_EQ(qwen35_vit::derive_tower_geom(none).depth, 0);
  expect_close(qwen35_vit::forward(t("in.still"), VisionSpec{}, none).embeddings,
               t("out.still_depth0"));
}

TEST_F(VitPeer, GridLimitsRowCountAndMissingWeights) {
  WeightMap w = weights();
  // 4 x 18 patches: wider than the 16 x 16 position grid.
  EXPECT_ANY_THROW({
    auto r = qwen35_vit::forward(mx::zeros({1, 1, 16, 72, 3}), VisionSpec{}, w);
    mx::eval(r.embeddings);
  });
  // 32 x 48 patches with a grid large enough: 16 x 24 merged rows.
  WeightMap wide = w;
  wide.insert_or_assign("vision_tower.pos_embed.weight", mx::zeros({48 * 48, 64}));
  std::erase_if(wide, [](const auto& e) { return e.first.rfind("vision_tower.blocks.", 0) == 0; });
  const VisionEncoderResult r =
      qwen35_vit::forward(mx::zeros({1, 1, 128, 192, 3}), VisionSpec{}, wide);
  EXPECT_EQ(r.num_tokens, 384);
  EXPECT_EQ(r.embeddings.shape(), (mx::Shape{384, 48}));
  // A missing tensor is named.
  w.erase("vision_tower.merger.linear_fc2.bias");
  try {
    qwen35_vit::forward(t("in.still"), VisionSpec{}, w);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "qwen3.5-vit: weight missing: vision_tower.merger.linear_fc2.bias");
  }
  // The registered encoder is this tower.
  const VisionEncoderResult reg =
      VisionEncoderRegistry::instance().get("qwen3_5")(t("in.still"), VisionSpec{}, weights());
  expect_close(reg.embeddings, t("out.still"));
}

TEST(VitGelu, TanhFormAndFloat32) {
  mx::array x = mx::array({-2.0f, -0.5f, 0.0f, 1.0f, 3.0f});
  mx::array y = qwen35_vit::gelu_tanh(x);
  mx::eval(y);
  EXPECT_EQ(y.dtype(), mx::float32);
  for (int i = 0; i < 5; ++i) {
    const double v = x.data<float>()[i];
    const double want = 0.5 * v * (1 + std::tanh(0.7978845608028654 * (v + 0.044715 * v * v * v)));
    EXPECT_NEAR(y.data<float>()[i], want, 1e-6);
  }
}

}  // namespace
}  // namespace quon
