// The vision splice: encoder rows of every image armed for the next prefill when they match the
// prompt's pad tokens, the mismatch line otherwise, one unsplit prefill while a splice is
// pending, and the registry's error for an unknown vision type.
#include "win-tarvo-server/generate/engine/vision_splice.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include "win-tarvo-server/generate/engine/generate.h"
#include "win-tarvo-server/generate/engine/testdata/tiny_arch.h"
#include "win-tarvo-server/generate/state/session_store.h"
#include "win-tarvo-server/media/vision_registry.h"
#include "win-tarvo-server/model/model_config.h"

namespace quon {
namespace {

// Feeds the splice with a fake encoder and checks the thread-local pointer, the captured log and
// the count of forwards. register_encoder makes each image yield rows filled with its own frame
// count, so a test can tell which image a row came from. The first tests call splice_vision alone;
// later ones go on through the prefill or a whole generate() call. The tiny forward does not read
// the splice, so these check when it is armed and cleared, not its effect on the output.
constexpr int32_t kPad = 0;  // 'a' stands for an image row

ModelConfig vision_config() {
  ModelConfig c = tiny::config();
  // Must equal the name used in register_encoder; left empty, splice_vision would return before
  // encoding.
  c.vision_model_type = "tiny_vision";
  c.image_token_id = kPad;
  return c;
}

// Each image gives as many rows as it has frames, every value that frame count.
void register_encoder() {
  VisionSpec spec;
  spec.model_type = "tiny_vision";
  VisionRegistry::instance().reg("tiny_vision", spec);
  VisionEncoderRegistry::instance().reg(
      "tiny_vision", [](const mx::array& pixels, const VisionSpec&, const WeightMap&) {
        const int n = pixels.shape(1);
        return VisionEncoderResult{mx::full({n, 4}, static_cast<float>(n)), n};
      });
}

GenerateRequest with_images(std::initializer_list<int> widths) {
  GenerateRequest r;
  GenerateVision v;
  for (int w : widths) {
    ProcessedImage img;
    img.width = w;
    // Dimension 1 is the frame count the fake encoder reads, so each number in the list is also
    // that image's row count.
    img.pixels = mx::zeros({1, w, 2, 2});
    v.images.push_back(img);
    v.token_counts.push_back(w);
  }
  r.vision = v;
  return r;
}

class Vision : public ::testing::Test {
 protected:
  void SetUp() override {
    register_encoder();
    // The pointer outlives a test on the same thread and would otherwise leak into the next one.
    g_vision_fwd = nullptr;
  }
};

TEST_F(Vision, TwoImagesArmOneSpliceInPromptOrder) {
  std::vector<int32_t> tokens = {5, 6};
  for (int i = 0; i < 164; ++i) tokens.push_back(kPad);
  tokens.push_back(7);
  testing::internal::CaptureStderr();
  splice_vision(with_images({64, 100}), vision_config(), tiny::fixture().weights, tokens);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[mlx-tarvo] vision: image 0 pixels ndim=4 [1,64,2,2,-1] pads=164\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[mlx-tarvo] vision: image 1 pixels ndim=4"), std::string::npos);
  ASSERT_NE(g_vision_fwd, nullptr);
  EXPECT_EQ(g_vision_fwd->rows.shape(), (mx::Shape{164, 4}));
  ASSERT_EQ(g_vision_fwd->positions.size(), 164u);
  EXPECT_EQ(g_vision_fwd->positions.front(), 2);
  EXPECT_EQ(g_vision_fwd->positions.back(), 165);
  // Arrays are lazy: the rows must be laid out contiguously and evaluated before data() can be
  // read by index.
  mx::array rows = mx::contiguous(g_vision_fwd->rows);
  mx::eval(rows);
  // Each row has 4 values: row 63 is the last of the 64-frame image, row 64 the first of the
  // 100-frame one.
  EXPECT_EQ(rows.data<float>()[63 * 4], 64.0f);
  EXPECT_EQ(rows.data<float>()[64 * 4], 100.0f);
}

TEST_F(Vision, APromptWithoutPadTokensLogsTheMismatch) {
  testing::internal::CaptureStderr();
  splice_vision(with_images({64, 100}), vision_config(), tiny::fixture().weights, {5, 6, 7});
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "[mlx-tarvo] vision mismatch: 0 pad tokens vs 164 encoder rows \u2014 splicing "
                "disabled\n"),
            std::string::npos);
  EXPECT_EQ(g_vision_fwd, nullptr);
}

TEST_F(Vision, ATextOnlyModelIgnoresTheImages) {
  testing::internal::CaptureStderr();
  // Three pads and three rows would match; only the empty vision type stops the splice.
  splice_vision(with_images({3}), tiny::config(), tiny::fixture().weights, {kPad, kPad, kPad});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(g_vision_fwd, nullptr);
}

TEST_F(Vision, APendingSplicePrefillsInOneForwardAndIsDisarmed) {
  tiny::register_arch();
  setenv("QETA_PREFILL_CHUNK", "10", 1);
  std::vector<int32_t> tokens(40, kPad);
  splice_vision(with_images({40}), vision_config(), tiny::fixture().weights, tokens);
  ASSERT_NE(g_vision_fwd, nullptr);
  tiny::forward_calls() = 0;
  ForwardDecision d;
  run_logged_prefill(tokens, tiny::fixture().weights, vision_config(), tiny::forward, d);
  // Chunks of 10 would split 40 tokens into 4 forwards, as below; the positions count from the
  // start of the whole prompt, so a pending splice keeps it in one.
  EXPECT_EQ(tiny::forward_calls(), 1);
  EXPECT_EQ(g_vision_fwd, nullptr);
  tiny::forward_calls() = 0;
  run_logged_prefill(tokens, tiny::fixture().weights, vision_config(), tiny::forward, d);
  EXPECT_EQ(tiny::forward_calls(), 4);
  unsetenv("QETA_PREFILL_CHUNK");
}

TEST_F(Vision, AVisionPromptPublishesNoSessionSnapshot) {
  // Pad tokens are the same for every image: a snapshot keyed by them could later be restored
  // under another image.
  tiny::register_arch();
  set_loaded_model_dir("/models/tiny");
  SessionStore::instance().clear();
  GenerateRequest r = with_images({300});
  r.prompt = std::string(300, 'a') + "bc";
  r.max_tokens = 2;
  r.top_k = 1;
  r.session_id = "vis";
  generate(
      r, tiny::fixture().weights, vision_config(), tiny::tokenizer(),
      [](const std::string&) { return true; }, nullptr);
  // The 300 pads match 300 rows and the prompt is long enough to publish at 256, so only the
  // images keep the store empty.
  EXPECT_EQ(SessionStore::instance().size(), 0u);
  EXPECT_EQ(g_vision_fwd, nullptr);
}

TEST(VisionRegistry, UnknownTypeNamesTheRegistered) {
  register_encoder();
  try {
    VisionEncoderRegistry::instance().get("nope");
    FAIL();
  } catch (const std::runtime_error& e) {
    // Names come in alphabetical order and include two types not registered by this test, so
    // registering another one changes this text.
    EXPECT_STREQ(e.what(),
                 "VisionEncoderRegistry: unknown vision model_type 'nope'; registered: "
                 "qwen2_5_vl, qwen3_5, tiny_vision");
  }
}

}  // namespace
}  // namespace quon
