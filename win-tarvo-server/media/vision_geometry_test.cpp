// Vision geometry: resized sizes and token counts of the registered spec for known inputs,
// rounding of halves, the bounds in sequence, temporal patches, the refusal of sizes whose area
// leaves 32 bits, and the normalisation of known premultiplied pixels.
#include "win-tarvo-server/media/vision_geometry.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace quon {
namespace {

const VisionSpec& qwen() { return VisionRegistry::instance().get("qwen2_5_vl"); }

TEST(VisionGrid, KnownSizesOfTheRegisteredSpec) {
  struct Case {
    int32_t w, h, rw, rh, gw, gh, mw, mh, tokens;
  };
  const Case cases[] = {
      {1024, 768, 1036, 756, 74, 54, 37, 27, 999},
      {10, 10, 56, 56, 4, 4, 2, 2, 4},
      {70, 70, 84, 84, 6, 6, 3, 3, 9},  // 2.5 merge units round up, not to even
      {3000, 20, 2996, 28, 214, 2, 107, 1, 107},
      {8000, 6000, 4116, 3080, 294, 220, 147, 110, 16170},
      {640, 480, 644, 476, 46, 34, 23, 17, 391},
      {1, 1, 56, 56, 4, 4, 2, 2, 4},
      {0, 0, 56, 56, 4, 4, 2, 2, 4},
      {-5, 3, 56, 56, 4, 4, 2, 2, 4},
      {56, 56, 56, 56, 4, 4, 2, 2, 4},
      {10000, 10000, 3584, 3584, 256, 256, 128, 128, 16384},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const VisionGrid g = vision_grid(qwen(), c.w, c.h);
    EXPECT_EQ(g.width, c.rw);
    EXPECT_EQ(g.height, c.rh);
    EXPECT_EQ(g.grid_w, c.gw);
    EXPECT_EQ(g.grid_h, c.gh);
    EXPECT_EQ(g.merged_w, c.mw);
    EXPECT_EQ(g.merged_h, c.mh);
    EXPECT_EQ(g.grid_t, 1);
    EXPECT_EQ(g.tokens, c.tokens);
    EXPECT_EQ(vision_token_count(qwen(), c.w, c.h), c.tokens);
  }
}

TEST(VisionGrid, WithoutBoundsSizesAreOnlyRounded) {
  VisionSpec s;  // both bounds 0
  const VisionGrid small = vision_grid(s, 10, 10);
  EXPECT_EQ(small.width, 28);
  EXPECT_EQ(small.tokens, 1);
  const VisionGrid big = vision_grid(s, 10000, 20000);
  EXPECT_EQ(big.width, 9996);
  EXPECT_EQ(big.height, 19992);
}

// A checkpoint's position table bounds the patch grid: every image is scaled down to fit it,
// its shorter side rounded to the nearest whole merge unit (at least one) so that the aspect
// stays as close as the units allow; a table smaller than one merge cell is refused.
TEST(VisionGrid, ThePositionTableBoundsTheGrid) {
  struct Case {
    int32_t side, w, h, rw, rh, tokens;
  };
  const Case cases[] = {
      {8, 640, 480, 112, 84, 12},   {8, 4000, 3000, 112, 84, 12},    {8, 480, 640, 84, 112, 12},
      {8, 1920, 1080, 112, 56, 8},  {8, 300, 200, 112, 84, 12},      {8, 160, 120, 112, 84, 12},
      {8, 1, 1, 56, 56, 4},         {8, 3000, 20, 112, 28, 4},       {8, 112, 112, 112, 112, 16},
      {9, 640, 480, 112, 84, 12},   {64, 4000, 3000, 896, 672, 768}, {2, 1, 1, 28, 28, 1},
      {0, 640, 480, 644, 476, 391},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.side) + ": " + std::to_string(c.w) + "x" + std::to_string(c.h));
    VisionSpec s = qwen();
    s.max_grid_side = c.side;
    const VisionGrid g = vision_grid(s, c.w, c.h);
    EXPECT_EQ(g.width, c.rw);
    EXPECT_EQ(g.height, c.rh);
    EXPECT_EQ(g.tokens, c.tokens);
    if (c.side > 0) {
      EXPECT_LE(g.grid_w, c.side);
      EXPECT_LE(g.grid_h, c.side);
    }
  }
  VisionSpec tiny = qwen();
  tiny.max_grid_side = 1;
  try {
    vision_grid(tiny, 640, 480);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "the model's vision position table holds 1 x 1 patches, fewer than its smallest "
                 "image grid of 2 x 2");
  }
}

TEST(VisionGrid, RoundingOperations) {
  EXPECT_EQ(vision_factor(qwen()), 28);
  EXPECT_EQ(vision_round_to(42, 28), 56);
  EXPECT_EQ(vision_round_to(41, 28), 28);
  EXPECT_EQ(vision_round_to(1, 28), 28);
  EXPECT_EQ(vision_floor_to(55, 28), 28);
  EXPECT_EQ(vision_floor_to(3, 28), 28);
  EXPECT_EQ(vision_ceil_to(29, 28), 56);
  EXPECT_EQ(vision_ceil_to(56, 28), 56);
}

TEST(VisionGrid, AnAreaBeyond32BitsIsRefused) {
  VisionSpec s;
  EXPECT_THROW(vision_grid(s, 50000, 50000), std::runtime_error);
  EXPECT_THROW(vision_grid(qwen(), 50000, 50000), std::runtime_error);
}

TEST(VideoGrid, TemporalPatches) {
  VisionSpec s = qwen();
  EXPECT_EQ(video_grid(s, 56, 56, 5).grid_t, 3);
  EXPECT_EQ(video_token_count(s, 56, 56, 5), 12);
  EXPECT_EQ(video_grid(s, 56, 56, 0).grid_t, 0);
  EXPECT_EQ(video_token_count(s, 56, 56, 0), 0);
  s.temporal_patch_size = 0;
  EXPECT_EQ(video_grid(s, 56, 56, 5).grid_t, 5);
}

TEST(NormalizedFrame, KnownPixels) {
  const VisionSpec& s = qwen();
  const uint8_t px[] = {
      0,   0,   0,   0,    // fully transparent
      255, 255, 255, 255,  // opaque white
      128, 128, 128, 128,  // half-transparent full intensity
      51,  102, 0,   255,  // opaque (0.2, 0.4, 0)
  };
  std::vector<float> out;
  append_normalized_frame(px, 2, 2, s, out);
  ASSERT_EQ(out.size(), 12u);
  for (int k = 0; k < 3; ++k) {
    EXPECT_FLOAT_EQ(out[k], (0.0f - s.image_mean[k]) / s.image_std[k]);
    EXPECT_FLOAT_EQ(out[3 + k], (1.0f - s.image_mean[k]) / s.image_std[k]);
    EXPECT_FLOAT_EQ(out[6 + k], out[3 + k]);
  }
  EXPECT_FLOAT_EQ(out[9], (0.2f - s.image_mean[0]) / s.image_std[0]);
  EXPECT_FLOAT_EQ(out[10], (0.4f - s.image_mean[1]) / s.image_std[1]);
  EXPECT_FLOAT_EQ(out[11], (0.0f - s.image_mean[2]) / s.image_std[2]);
  append_normalized_frame(px, 0, 2, s, out);
  EXPECT_EQ(out.size(), 12u);
}

}  // namespace
}  // namespace quon
