// The ffmpeg image loader with the real ffmpeg: a path with spaces and quotes, the scale value,
// white and black pixels, a missing file, ffmpeg off PATH; and the description entry.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <stdexcept>

#include "testkit/scoped_env.h"
#include "testkit/temp_home.h"
#include "win-tarvo-server/media/vision_describe.h"

namespace yul::vision {
namespace {

// Runs the loader and the description entry against real image files and compares pixels, shapes
// and error texts. The fixture makes a white and a black image before each test, and this helper
// turns a thrown runtime_error into its message so that failures can be compared as strings. Other
// exception types pass through it and fail the test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no error)";
}

class LoadImagePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    white_ = (dir_.path() / "a 'quoted' \"white\" image $(x).png").string();
    black_ = (dir_.path() / "black; image.jpg").string();
    // These commands do go through a shell, so the images are first written under plain names and
    // only then renamed to the ones with quotes, spaces and a semicolon.
    ASSERT_EQ(
        std::system(("convert -size 7x5 xc:white 'PNG24:" + dir_.path().string() +
                     "/w.png' && convert -size 9x6 xc:black '" + dir_.path().string() + "/b.jpg'")
                        .c_str()),
        0);
    std::filesystem::rename(dir_.path() / "w.png", white_);
    std::filesystem::rename(dir_.path() / "b.jpg", black_);
  }
  testkit::TempDir dir_{"qeta-load-image"};
  std::string white_;
  std::string black_;
};

TEST_F(LoadImagePeer, ScaledRgbInUnitRange) {
  struct Case {
    const std::string* path;
    float value;
  };
  for (const Case& c : {Case{&white_, 1.0f}, Case{&black_, 0.0f}}) {
    SCOPED_TRACE(*c.path);
    // Height comes before width here, so 2, 3 must give two rows of three pixels.
    mx::array img = vlm::load_image(*c.path, 2, 3);
    ASSERT_EQ(img.shape(), (mx::Shape{2, 3, 3}));
    EXPECT_EQ(img.dtype(), mx::float32);
    mx::eval(img);
    // Exact comparison works because 255 / 255 and 0 / 255 are exact in float.
    for (size_t i = 0; i < img.size(); ++i) EXPECT_EQ(img.data<float>()[i], c.value) << i;
  }
  const DescriptionResult d = describe(white_, "anything", VLMConfig{});
  EXPECT_EQ(d.text.front(), '[');
  EXPECT_EQ(d.text.back(), ']');
  EXPECT_GE(d.elapsed_seconds, 0.0f);
  EXPECT_TRUE(analyze_video("/no/such/file", "", 3, VLMConfig{}).empty());
}

TEST_F(LoadImagePeer, MissingFileAndMissingProgram) {
  const std::string missing = (dir_.path() / "no such 'file'.png").string();
  EXPECT_EQ(error_of([&] { vlm::load_image(missing, 2, 3); }), "image load failed: " + missing);
  EXPECT_EQ(error_of([&] { describe(missing, "", VLMConfig{}); }), "image load failed: " + missing);
  // The directory holds only the two images, so the program lookup fails although the image itself
  // exists.
  testkit::ScopedEnv path("PATH", dir_.path().c_str());
  EXPECT_EQ(error_of([&] { vlm::load_image(white_, 2, 3); }), "ffmpeg not found");
}

}  // namespace
}  // namespace yul::vision
