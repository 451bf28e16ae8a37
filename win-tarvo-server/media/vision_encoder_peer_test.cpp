// The stand-alone vision encoder against a torch transcription on generated weights (D 256 as
// two heads of 128, two blocks): encoding with rotary angles, zero angles, no blocks, the patch
// embedding and the merger; and its edge cases (rotate_half, missing tensors as empty arrays,
// blocks beyond the checkpoint).
#include <gtest/gtest.h>

#include "win-tarvo-server/media/testdata/raw_tensors.h"
#include "win-tarvo-server/media/vision_encoder.h"

namespace yul::vision::vlm {
namespace {

using quon::WeightMap;
using quon::testraw::expect_close;

class EncoderPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    all_ = new WeightMap(quon::testraw::run_reference("vision_encoder_reference.py"));
  }
  static void TearDownTestSuite() { delete all_; }
  static const mx::array& t(const std::string& name) { return all_->at(name); }
  static inline WeightMap* all_ = nullptr;
};

TEST_F(EncoderPeer, EncodeEqualsTheTorchEncoder) {
  const VisionWeights w = load_vision_model(*all_, 2);
  ASSERT_EQ(w.blocks.size(), 2u);
  EXPECT_EQ(w.blocks[1].qkv_weight.shape(), (mx::Shape{256, 768}));
  EXPECT_EQ(w.patch_proj_weight.size(), 0u);  // not in this checkpoint: an empty array
  expect_close(vision_encode(t("in.rows"), t("in.angles"), w), t("out.encode"));
  // Zero angles leave queries and keys as they are.
  expect_close(vision_encode(t("in.rows"), mx::zeros({10, 128}), w), t("out.encode_zero_angles"));
  // No blocks: positions and the merger alone.
  expect_close(vision_encode(t("in.rows"), t("in.angles"), load_vision_model(*all_, 0)),
               t("out.encode_depth0"));
}

TEST_F(EncoderPeer, PatchEmbedAndMergerEqualTorch) {
  PatchEmbedWeights pe;
  pe.proj_weight = t("pe.weight");
  pe.proj_bias = t("pe.bias");
  pe.patch_size = 4;
  pe.temporal_patch = 2;
  pe.in_channels = 3;
  pe.embed_dim = 16;
  expect_close(patch_embed(t("in.patches"), pe), t("out.patch_embed"));
  PatchMergerWeights pm;
  pm.norm_weight = t("pm.norm_weight");
  pm.norm_bias = t("pm.norm_bias");
  pm.fc1_weight = t("pm.fc1_weight");
  pm.fc1_bias = t("pm.fc1_bias");
  pm.fc2_weight = t("pm.fc2_weight");
  pm.fc2_bias = t("pm.fc2_bias");
  pm.merged_dim = 64;  // four rows of 16 joined
  expect_close(patch_merger(t("in.merge_rows"), pm), t("out.patch_merger"));
}

TEST_F(EncoderPeer, BlocksBeyondTheCheckpointFailWhenUsed) {
  const VisionWeights w = load_vision_model(*all_, 3);
  ASSERT_EQ(w.blocks.size(), 3u);
  EXPECT_EQ(w.blocks[2].norm1_weight.size(), 0u);
  EXPECT_ANY_THROW({
    mx::array y = vision_encode(t("in.rows"), t("in.angles"), w);
    mx::eval(y);
  });
}

TEST(Encoder, EdgeCases) {
  mx::array r = rotate_half(mx::array({1.0f, 2.0f, 3.0f, 4.0f}));
  mx::eval(r);
  const std::vector<float> got(r.data<float>(), r.data<float>() + 4);
  EXPECT_EQ(got, (std::vector<float>{-3.0f, -4.0f, 1.0f, 2.0f}));
  // Missing names give empty arrays, and a record's defaults are one zero each.
  const mx::array missing = g(WeightMap{}, "visual_model.nope");
  EXPECT_EQ(missing.ndim(), 1);
  EXPECT_EQ(missing.size(), 0u);
  EXPECT_EQ(missing.dtype(), mx::float32);
  const VisionWeights none = load_vision_model(WeightMap{}, 0);
  EXPECT_EQ(none.pos_embed.size(), 0u);
  EXPECT_EQ(none.merger_fc2_weight.size(), 0u);
  const VisionBlockWeights fresh;
  EXPECT_EQ(fresh.fc2_bias.shape(), (mx::Shape{1}));
  // Too few dimensions are the framework's out-of-range errors.
  EXPECT_THROW(vision_attention(mx::zeros({4}), mx::zeros({4, 128}), fresh), std::out_of_range);
  EXPECT_THROW(patch_embed(mx::array(1.0f), PatchEmbedWeights{}), std::out_of_range);
  // gelu with its own single-precision constants.
  mx::array y = gelu_tanh(mx::array({1.0f}));
  mx::eval(y);
  EXPECT_NEAR(y.data<float>()[0], 0.5 * (1 + std::tanh(0.7978846 * 1.044715)), 1e-6);
}

}  // namespace
}  // namespace yul::vision::vlm
