// Decoded and resized pixels against PIL: images made by ImageMagick and PIL (PNG with alpha,
// grey and palette, 16-bit PNGs without colour chunks, a progressive JPEG, CMYK and YCCK JPEGs,
// JPEGs with every EXIF orientation, a ten-frame GIF, animated and still lossless WebP) decode
// frame by frame to PIL's pixels, premultiplied and turned alike; shrinking matches PIL's BOX
// filter within one step; process_video picks evenly spaced frames of the GIF; cut JPEGs are
// refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "testkit/temp_home.h"
#include "win-tarvo-server/foundation/json.h"
#include "win-tarvo-server/media/image_codec.h"
#include "win-tarvo-server/media/image_process.h"
#include "win-tarvo-server/media/vision_geometry.h"

namespace quon {
namespace {

std::vector<uint8_t> bytes_of(const std::filesystem::path& p) {
  const std::string s = testkit::read_file(p);
  return {s.begin(), s.end()};
}

int max_diff(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size()) return 1000;
  int worst = 0;
  for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
  return worst;
}

std::string base64(const std::vector<uint8_t>& data) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < data.size(); i += 3) {
    uint32_t v = static_cast<uint32_t>(data[i]) << 16;
    if (i + 1 < data.size()) v |= static_cast<uint32_t>(data[i + 1]) << 8;
    if (i + 2 < data.size()) v |= data[i + 2];
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += i + 1 < data.size() ? abc[(v >> 6) & 63] : '=';
    out += i + 2 < data.size() ? abc[v & 63] : '=';
  }
  return out;
}

class DecodePeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testkit::TempDir("qeta-images");
    const std::string cmd =
        "/usr/bin/python3 " +
        (testkit::source_dir() / "win-tarvo-server/media/testdata/make_images.py").string() + " " +
        dir_->path().string();
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    manifest_ = new json::Value(json::parse_file((dir_->path() / "manifest.json").string()));
  }
  static void TearDownTestSuite() {
    delete manifest_;
    delete dir_;
  }
  static std::filesystem::path at(const std::string& name) { return dir_->path() / name; }
  static testkit::TempDir* dir_;
  static json::Value* manifest_;
};
testkit::TempDir* DecodePeer::dir_ = nullptr;
json::Value* DecodePeer::manifest_ = nullptr;

TEST_F(DecodePeer, EveryFrameDecodesToPilsPixels) {
  const json::Value& frames = (*manifest_)["frames"];
  ASSERT_GE(frames.arr.size(), 20u);
  for (const json::Value& f : frames.arr) {
    const std::string file = f["file"].str;
    const int index = static_cast<int>(f["index"].num);
    SCOPED_TRACE(file + " frame " + std::to_string(index));
    const std::vector<uint8_t> enc = bytes_of(at(file));
    EXPECT_EQ(image_frame_count(enc.data(), enc.size()),
              static_cast<int32_t>((*manifest_)["counts"][file].num));
    int32_t w = 0;
    int32_t h = 0;
    image_frame_size(enc.data(), enc.size(), index, w, h);
    EXPECT_EQ(w, static_cast<int32_t>(f["w"].num));
    EXPECT_EQ(h, static_cast<int32_t>(f["h"].num));
    int32_t ow = 0;
    int32_t oh = 0;
    const std::vector<uint8_t> rgba = image_frame_rgba(enc.data(), enc.size(), index, ow, oh);
    EXPECT_EQ(ow, w);
    EXPECT_EQ(oh, h);
    EXPECT_LE(max_diff(rgba, bytes_of(at(f["raw"].str))), static_cast<int>(f["tol"].num));
  }
}

TEST_F(DecodePeer, ShrinkingMatchesPilsBoxFilterWithinOneStep) {
  const std::vector<uint8_t> big = bytes_of(at("big.rgba"));
  ASSERT_EQ(big.size(), 200u * 150 * 4);
  for (const json::Value& r : (*manifest_)["resize"].arr) {
    const int32_t w = static_cast<int32_t>(r["w"].num);
    const int32_t h = static_cast<int32_t>(r["h"].num);
    SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
    EXPECT_LE(max_diff(resample_rgba(big.data(), 200, 150, w, h), bytes_of(at(r["raw"].str))), 1);
  }
  // Through the decoder: the PNG resized on the way out equals the resampled pixels.
  const std::vector<uint8_t> png = bytes_of(at("big.png"));
  int32_t w = 84;
  int32_t h = 56;
  EXPECT_EQ(image_frame_rgba(png.data(), png.size(), 0, w, h),
            resample_rgba(big.data(), 200, 150, 84, 56));
}

TEST_F(DecodePeer, ProcessVideoTakesEvenlySpacedGifFrames) {
  const std::vector<uint8_t> gif = bytes_of(at("anim.gif"));
  const std::string url = "data:image/gif;base64," + base64(gif);
  VisionSpec spec = VisionRegistry::instance().get("qwen2_5_vl");
  // Frame i of the GIF, through the same resize and normalisation as one image.
  auto frame_floats = [&](int i) {
    int32_t w = 56;
    int32_t h = 56;
    const std::vector<uint8_t> rgba = image_frame_rgba(gif.data(), gif.size(), i, w, h);
    std::vector<float> out;
    append_normalized_frame(rgba.data(), w, h, spec, out);
    return out;
  };
  struct Case {
    int max_frames;
    std::vector<int> taken;
  };
  const Case cases[] = {{4, {0, 2, 4, 6}},
                        {0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
                        {10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
                        {20, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_frames);
    ProcessedImage v = process_video(url, spec, c.max_frames);
    const int n = static_cast<int>(c.taken.size());
    ASSERT_EQ(v.frames, n);
    ASSERT_EQ(v.pixels.shape(), (mx::Shape{1, n, 56, 56, 3}));
    EXPECT_EQ(v.width, 24);
    EXPECT_EQ(v.height, 16);
    mx::array px = mx::contiguous(v.pixels);
    mx::eval(px);
    const float* p = px.data<float>();
    for (int k = 0; k < n; ++k) {
      const std::vector<float> want = frame_floats(c.taken[static_cast<size_t>(k)]);
      EXPECT_TRUE(std::equal(want.begin(), want.end(), p + static_cast<size_t>(k) * want.size()))
          << "frame " << k;
    }
  }
}

TEST_F(DecodePeer, AMissingFrameAndCorruptBytesGiveTheirTexts) {
  struct Case {
    std::string file;
    int index;
    size_t keep;  // bytes kept of the file; 0: all
    const char* message;
  };
  const Case cases[] = {
      {"anim.gif", 10, 0, "WIC: no such frame"},
      {"anim.webp", 6, 0, "WIC: no such frame"},
      {"still.webp", 1, 0, "WIC: no such frame"},
      {"alpha.png", 1, 0, "WIC: no such frame"},
      {"anim.gif", 0, 4, "WIC: unsupported or corrupt image data"},
      {"still.webp", 0, 20, "WIC: unsupported or corrupt image data"},
      // JPEG data that ends before the last scan line is cut, not a picture with a grey tail.
      {"cut-photo.jpg", 0, 0, "WIC: pixel conversion failed"},
      {"cut-progressive.jpg", 0, 0, "WIC: pixel conversion failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " " + std::to_string(c.index));
    std::vector<uint8_t> enc = bytes_of(at(c.file));
    if (c.keep != 0) enc.resize(c.keep);
    try {
      int32_t w = 0;
      int32_t h = 0;
      image_frame_rgba(enc.data(), enc.size(), c.index, w, h);
      ADD_FAILURE() << "decoded";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace quon
