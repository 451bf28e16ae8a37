// Data-URI images to processed images: base64 decoding, decoding of PNG and JPEG bytes made in
// the test, the resized shapes of the registered spec, the normalised value of a known pixel,
// premultiplied output, resampling, and the messages of every refusal.
#include "win-tarvo-server/media/image_process.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "win-tarvo-server/media/image_codec.h"
#include "win-tarvo-server/media/testdata/image_fixture.h"

#include <zlib.h>

namespace quon {
namespace {

using testimg::Rgba;

const VisionSpec& qwen() { return VisionRegistry::instance().get("qwen2_5_vl"); }

// Only runtime_error is caught; another exception type escapes and fails the test by itself. A
// call that does not throw yields a text that matches none of the expected messages, so a missing
// refusal shows up as a plain mismatch.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no error)";
}

std::string as_text(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST(B64Decode, AlphabetPaddingAndSkippedBytes) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Expected lengths follow from the codes left after dropping: "TWFuTQ" has six, one whole group,
  // so three bytes come out. "====" has four codes of which two shorten the output, leaving 3 - 2
  // = 1 zero byte. "T=Fu" keeps all three bytes, because its "=" is not at the end.
  const std::vector<Case> cases = {
      {"TWFu", "Man"},
      {"TWE=", "Ma"},
      {"TQ==", "M"},
      {"TW\r\nF u", "Man"},
      {"TWFuTQ", "Man"},         // characters after the last group of four are ignored
      {"TWF", ""},               // fewer than four
      {"T", ""},
      {"", ""},
      {"!!!!", ""},
      {"T-W_F\xC3\xA9u", "Man"},  // URL-safe and non-ASCII bytes dropped
      {"T=Fu", std::string("L\x01n", 3)},  // "=" reads as 0 in the middle
      {"====", std::string(1, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(as_text(b64_decode(c.in)), c.out);
  }
}

TEST(ProcessImage, ShapesOfTheRegisteredSpec) {
  struct Case {
    int w, h, rw, rh;
  };
  // Each resized side is a multiple of 28: 640 x 480 becomes 23 * 28 = 644 by 17 * 28 = 476, so
  // one side grows while the other shrinks. A single pixel is raised to 56 x 56, and the original
  // size must still be reported beside the resized one.
  const Case cases[] = {{1, 1, 56, 56}, {640, 480, 644, 476}, {1024, 768, 1036, 756}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const std::string url = testimg::data_uri(testimg::solid_png(c.w, c.h, {10, 20, 30, 255}));
    const ProcessedImage img = process_image(url, qwen());
    EXPECT_EQ(img.width, c.w);
    EXPECT_EQ(img.height, c.h);
    EXPECT_EQ(img.resized_width, c.rw);
    EXPECT_EQ(img.resized_height, c.rh);
    EXPECT_EQ(img.frames, 1);
    EXPECT_EQ(img.pixels.dtype(), ::tensor::float32);
    EXPECT_EQ(img.pixels.shape(), (::tensor::Shape{1, 1, c.rh, c.rw, 3}));
  }
}

TEST(ProcessImage, AKnownPixelIsNormalisedInPlace) {
  // 56 x 56 needs no resizing: pixel (3, 2) keeps its colour and place.
  const auto png = testimg::png(56, 56, [](int x, int y) {
    // One coloured pixel on black, at a column that differs from its row, so that swapped axes
    // would be noticed.
    return x == 3 && y == 2 ? Rgba{51, 102, 255, 255} : Rgba{0, 0, 0, 255};
  });
  const ProcessedImage img = process_image(testimg::data_uri(png), qwen());
  ASSERT_EQ(img.pixels.shape(), (::tensor::Shape{1, 1, 56, 56, 3}));
  const float* px = img.pixels.data<float>();
  const VisionSpec& s = qwen();
  // Rows come first and each pixel has three floats: row 2, column 3 starts at (2 * 56 + 3) * 3 =
  // 345.
  const size_t at = (2 * 56 + 3) * 3;
  // The colour was chosen for simple fractions: 51 / 255 = 0.2, 102 / 255 = 0.4 and 255 / 255 = 1,
  // each then shifted by the mean and divided by the deviation of its own channel.
  EXPECT_FLOAT_EQ(px[at], (0.2f - s.image_mean[0]) / s.image_std[0]);
  EXPECT_FLOAT_EQ(px[at + 1], (0.4f - s.image_mean[1]) / s.image_std[1]);
  EXPECT_FLOAT_EQ(px[at + 2], (1.0f - s.image_mean[2]) / s.image_std[2]);
  // The red value of the next pixel to the right, which is black; it shows that the colour has not
  // spread to its neighbour.
  EXPECT_FLOAT_EQ(px[at + 3], (0.0f - s.image_mean[0]) / s.image_std[0]);
}

TEST(ProcessImage, TheTextBeforeTheCommaAndStrayCharactersDoNotMatter) {
  const std::string b64 = testimg::base64(testimg::solid_png(3, 2, {200, 100, 50, 255}));
  std::string wrapped;
  for (size_t i = 0; i < b64.size(); ++i) {
    wrapped += b64[i];
    // Breaks fall after every 17th character, alternating between a space (i = 16) and a newline
    // (i = 33). As 17 is not a multiple of 4, they land inside groups of four and not just between
    // them.
    if (i % 17 == 16) wrapped += (i % 2) ? "\n" : " ";
  }
  const ProcessedImage a = process_image("data:image/png;base64," + b64, qwen());
  for (const std::string& url : {"anything at all," + b64, "data:image/png;base64," + wrapped}) {
    SCOPED_TRACE(url.substr(0, 20));
    const ProcessedImage b = process_image(url, qwen());
    ASSERT_EQ(b.pixels.shape(), a.pixels.shape());
    // Bit for bit, without a tolerance: the same image bytes must come out of all the URLs, so the
    // floats have to be identical.
    EXPECT_EQ(0, std::memcmp(a.pixels.data<float>(), b.pixels.data<float>(),
                             a.pixels.size() * sizeof(float)));
  }
}

TEST(ProcessImage, Refusals) {
  const std::string png = testimg::base64(testimg::solid_png(4, 4, {1, 2, 3, 255}));
  // The pixels vary so that the compressed stream is long enough for the cut at half the file to
  // fall in the pixel data and not in the header.
  auto truncated = testimg::png(64, 64, [](int x, int y) {
    return Rgba{static_cast<uint8_t>(x * 37 + y), static_cast<uint8_t>(y * 91), 7, 255};
  });
  truncated.resize(truncated.size() / 2);  // headers whole, pixel data cut
  struct Case {
    std::string url;
    std::string message;
  };
  // The cases follow the order of the stages: finding the comma, decoding base64, recognising the
  // format, then decoding pixels. The first three share one text because an empty payload is
  // treated like a missing comma.
  const std::vector<Case> cases = {
      {"", "process_image: no comma in data URI"},
      {"data:image/png;base64" + png, "process_image: no comma in data URI"},
      {"data:image/png;base64,", "process_image: no comma in data URI"},
      {"x,!!!! ???", "process_image: base64 decode empty"},
      {"x,QUJ", "process_image: base64 decode empty"},
      {"x," + testimg::base64({'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!'}),
       "WIC: unsupported or corrupt image data"},
      {"x," + testimg::base64({0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0}),
       "WIC: unsupported or corrupt image data"},
      {"x," + testimg::base64(truncated), "WIC: pixel conversion failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url.substr(0, 40));
    EXPECT_EQ(error_of([&] { process_image(c.url, qwen()); }), c.message);
  }
}

// A PNG whose header declares a huge canvas over a tiny compressed stream is refused before
// any pixel memory is taken.
TEST(ProcessImage, AHeaderDeclaringTooManyPixelsIsRefusedBeforeDecoding) {
  std::vector<uint8_t> bytes = testimg::solid_png(1, 1, {0, 0, 0, 255});
  // IHDR follows the 8-byte signature: length (4), type (4), width (4), height (4), ...
  ASSERT_EQ(std::memcmp(bytes.data() + 12, "IHDR", 4), 0);
  // Writes a big-endian 32-bit value, as PNG stores its numbers: 40000 is 0x9C40 and becomes the
  // bytes 00 00 9C 40.
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  };
  // The width is at 8 + 4 + 4 = 16 and the height at 20. The checksum at 29 covers bytes 12 to 28
  // and has to be computed after both are written; with a stale one the header itself would be
  // corrupt, and the test would no longer be about the size.
  put32(16, 40000);
  put32(20, 40000);
  put32(29, static_cast<uint32_t>(crc32(0, bytes.data() + 12, 17)));  // type + 13 data bytes
  EXPECT_EQ(error_of([&] { process_image("x," + testimg::base64(bytes), qwen()); }),
            "image of 40000 x 40000 pixels is larger than the server decodes (67108864 pixels "
            "at most)");
  // Just inside the ceiling the header passes and the cut pixel data is what fails.
  put32(16, 8192);
  // 8192 * 8192 is exactly 67108864, so this pins the ceiling as inclusive. The different message
  // shows that the area check let the frame through and the decoder then ran out of pixel data.
  put32(20, 8192);
  put32(29, static_cast<uint32_t>(crc32(0, bytes.data() + 12, 17)));
  EXPECT_EQ(error_of([&] { process_image("x," + testimg::base64(bytes), qwen()); }),
            "WIC: pixel conversion failed");
}

// A JPEG's header is held to the same ceiling, and named by its own size, before the geometry
// rounds that size.
TEST(ProcessImage, AJpegDeclaringTooManyPixelsIsNamedByItsOwnSize) {
  std::vector<uint8_t> bytes = testimg::solid_jpeg(16, 8, 10, 20, 30);
  // The baseline frame header: FF C0, length (2), precision (1), height (2), width (2).
  size_t sof = 2;
  while (sof + 9 < bytes.size() && !(bytes[sof] == 0xFF && bytes[sof + 1] == 0xC0)) ++sof;
  ASSERT_LT(sof + 9, bytes.size());
  // Height, then width, each high byte first: 60000 is 0xEA60, stored as EA 60. This header
  // carries no checksum, so nothing else has to be updated. 60000 is not a multiple of 28, so a
  // message built from the rounded size would differ.
  for (size_t at : {sof + 5, sof + 7}) {
    bytes[at] = 60000 >> 8;
    bytes[at + 1] = 60000 & 255;
  }
  EXPECT_EQ(error_of([&] { process_image("x," + testimg::base64(bytes), qwen()); }),
            "image of 60000 x 60000 pixels is larger than the server decodes (67108864 pixels "
            "at most)");
}

TEST(ImageCodec, EveryGifFrameAndWebpImageIsHeldToTheCeiling) {
  // Two frames: 1 x 1 pixel, then one declaring 10000 x 10000 over the same one-pixel data.
  auto le16 = [](std::vector<uint8_t>& b, int v) {
    b.push_back(static_cast<uint8_t>(v & 255));
    b.push_back(static_cast<uint8_t>(v >> 8));
  };
  std::vector<uint8_t> gif = {'G', 'I', 'F', '8', '9', 'a'};
  le16(gif, 10000);
  le16(gif, 10000);
  for (uint8_t b : {0x80, 0, 0, 0, 0, 0, 255, 255, 255}) gif.push_back(b);  // two colours
  // Both frames carry the same one-pixel data and differ only in the declared side. In that data
  // the bytes 44 01, read from the lowest bit in threes, give 4 (clear), 0 (the colour) and 5
  // (end).
  for (int side : {1, 10000}) {
    gif.push_back(0x2C);
    le16(gif, 0);
    le16(gif, 0);
    le16(gif, side);
    le16(gif, side);
    // No local colours; LZW of one pixel of colour 0: clear, 0, end in 3-bit codes.
    for (uint8_t b : {0x00, 0x02, 0x02, 0x44, 0x01, 0x00}) gif.push_back(b);
  }
  gif.push_back(0x3B);
  // Counting must succeed although the second frame is too large to decode, as the ceiling applies
  // to decoding a frame and not to opening the file.
  EXPECT_EQ(image_frame_count(gif.data(), gif.size()), 2);
  int32_t w = 0;
  int32_t h = 0;
  // The canvas is declared as 10000 x 10000 too, yet frame 0 decodes: what is measured is the
  // frame's own rectangle, here one black opaque pixel.
  EXPECT_EQ(image_frame_rgba(gif.data(), gif.size(), 0, w, h),
            (std::vector<uint8_t>{0, 0, 0, 255}));
  // Asking for the size reports the oversized frame without raising; process_image relies on this
  // to read the size first and then call check_decodable_area.
  image_frame_size(gif.data(), gif.size(), 1, w, h);
  EXPECT_EQ(w, 10000);
  const std::string too_big =
      "image of 10000 x 10000 pixels is larger than the server decodes (67108864 pixels at "
      "most)";
  EXPECT_EQ(error_of([&] {
              // Zeros ask for the frame's own size, so the refusal must come from the declared
              // area and not from a size passed in.
              int32_t fw = 0;
              int32_t fh = 0;
              image_frame_rgba(gif.data(), gif.size(), 1, fw, fh);
            }),
            too_big);
  // A lossless WebP header declaring 10000 x 10000.
  std::vector<uint8_t> webp = {'R', 'I', 'F', 'F', 0,   0, 0, 0, 'W', 'E', 'B',
                               'P', 'V', 'P', '8', 'L', 8, 0, 0, 0,   0x2F};
  // The lossless header packs width - 1 into the low 14 bits and height - 1 into the next 14, so
  // 10000 is stored as 9999 twice. The four bits left over stay zero.
  const uint32_t bits = (10000u - 1) | ((10000u - 1) << 14);
  for (int i = 0; i < 4; ++i) webp.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  // Fills the chunk to its declared 8 bytes: one signature byte, four of size bits and these
  // three.
  for (int i = 0; i < 3; ++i) webp.push_back(0);
  // The RIFF size leaves out its own first 8 bytes, so it can only be filled in once the file is
  // complete: 28 - 8 = 20.
  const uint32_t riff = static_cast<uint32_t>(webp.size() - 8);
  for (int i = 0; i < 4; ++i) webp[4 + i] = static_cast<uint8_t>(riff >> (8 * i));
  EXPECT_EQ(error_of([&] { process_image("x," + testimg::base64(webp), qwen()); }),
            "image of 10000 x 10000 pixels is larger than the server decodes (67108864 pixels at "
            "most)");
}

TEST(ProcessImage, JpegDecodes) {
  // A grey JPEG has one channel in the file but must still give three equal channels, so both
  // kinds are held to the same expected values.
  for (bool grey : {false, true}) {
    SCOPED_TRACE(grey ? "grey" : "colour");
    const ProcessedImage img = process_image(
        testimg::data_uri(testimg::solid_jpeg(16, 8, 255, 255, 255, grey), "image/jpeg"), qwen());
    EXPECT_EQ(img.width, 16);
    EXPECT_EQ(img.height, 8);
    EXPECT_EQ(img.pixels.shape(), (::tensor::Shape{1, 1, 56, 56, 3}));
    const VisionSpec& s = qwen();
    for (int k = 0; k < 3; ++k) {
      // Checks the three channels of the first pixel. White should normalise from 1.0, but JPEG is
      // lossy, so a small tolerance replaces the exact comparison used for PNG.
      EXPECT_NEAR(img.pixels.data<float>()[k], (1.0f - s.image_mean[k]) / s.image_std[k], 0.03f);
    }
  }
}

TEST(DecodeDataUri, OwnSizePremultiplied) {
  const DecodedImage d =
      decode_data_uri(testimg::data_uri(testimg::solid_png(5, 3, {200, 100, 50, 128})));
  EXPECT_EQ(d.width, 5);
  EXPECT_EQ(d.height, 3);
  EXPECT_EQ(d.channels, 4);
  ASSERT_EQ(d.rgba.size(), 5u * 3 * 4);
  // Each colour is multiplied by alpha / 255 and rounded: 200 * 128 / 255 = 100.4 gives 100, 100
  // gives 50 and 50 gives 25. Alpha itself stays at 128.
  EXPECT_EQ(d.rgba[0], 100);
  EXPECT_EQ(d.rgba[1], 50);
  EXPECT_EQ(d.rgba[2], 25);
  EXPECT_EQ(d.rgba[3], 128);
  EXPECT_EQ(error_of([] { decode_data_uri("no comma"); }),
            "decode_data_uri: no comma in data URI");
  // "-" and "_" belong to the URL-safe alphabet and are dropped, so nothing remains to decode.
  EXPECT_EQ(error_of([] { decode_data_uri("x,-_-_"); }), "decode_data_uri: base64 decode empty");
}

TEST(ProcessVideo, ASingleFrameImageGivesOneFrame) {
  const std::string url = testimg::data_uri(testimg::solid_png(70, 70, {9, 9, 9, 255}));
  // With one frame, 0 means all, 1 is not below the count and 4 exceeds it, so each value leaves
  // the count at 1 and the step at 1. The side of 70 lies halfway between 56 and 84, and the
  // expected result is the larger.
  for (int max_frames : {0, 1, 4}) {
    const ProcessedImage v = process_video(url, qwen(), max_frames);
    EXPECT_EQ(v.frames, 1);
    EXPECT_EQ(v.pixels.shape(), (::tensor::Shape{1, 1, 84, 84, 3}));
  }
  EXPECT_EQ(error_of([] { process_video("x", qwen(), 0); }),
            "process_video: no comma in data URI");
  // A lone "=" is one code, fewer than the two that b64_decode needs before it looks at padding.
  EXPECT_EQ(error_of([] { process_video("x,=", qwen(), 0); }),
            "process_video: base64 decode empty");
}

TEST(ImageCodec, FramesByIndexAndOwnSize) {
  const auto png = testimg::solid_png(7, 5, {1, 2, 3, 255});
  EXPECT_EQ(image_frame_count(png.data(), png.size()), 1);
  int32_t w = 0;
  int32_t h = 0;
  image_frame_size(png.data(), png.size(), 0, w, h);
  EXPECT_EQ(w, 7);
  EXPECT_EQ(h, 5);
  EXPECT_EQ(error_of([&] { image_frame_size(png.data(), png.size(), 1, w, h); }),
            "WIC: no such frame");
  // One side of 0 is enough to ask for the frame's own size; the 9 is then ignored and overwritten
  // with 5.
  w = 0;
  h = 9;
  EXPECT_EQ(image_frame_rgba(png.data(), png.size(), 0, w, h).size(), 7u * 5 * 4);
  EXPECT_EQ(w, 7);
  EXPECT_EQ(h, 5);
}

TEST(Resample, AreaAveragingDownAndLinearUp) {
  struct Case {
    std::vector<uint8_t> in;  // one row, each pixel grey with opaque alpha
    int32_t dst;
    std::vector<uint8_t> out;
  };
  // For 3 to 2, each output pixel covers 1.5 inputs: (0 + 90 / 2) / 1.5 = 30 and (90 / 2 + 180) /
  // 1.5 = 150. For 2 to 4, the output centres fall at -0.25, 0.25, 0.75 and 1.25 of the input; the
  // outer two are held to the edge pixels, and the inner two give 63.75 and 191.25, rounded to 64
  // and 191.
  const std::vector<Case> cases = {
      {{0, 0, 255, 255}, 2, {0, 255}},
      {{0, 90, 180}, 2, {30, 150}},  // pixel 1 shared half and half
      {{0, 255}, 4, {0, 64, 191, 255}},
      {{77}, 3, {77, 77, 77}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> rgba;
    for (uint8_t v : c.in) rgba.insert(rgba.end(), {v, v, v, 255});
    const std::vector<uint8_t> out =
        resample_rgba(rgba.data(), static_cast<int32_t>(c.in.size()), 1, c.dst, 1);
    std::vector<uint8_t> grey;
    for (size_t i = 0; i < out.size(); i += 4) {
      grey.push_back(out[i]);
      // Opaque input must stay exactly opaque, which holds only if the weights of every output
      // pixel add up to one.
      EXPECT_EQ(out[i + 3], 255);
    }
    EXPECT_EQ(grey, c.out);
  }
  // Both axes: a 2 x 2 checker averages to one grey pixel.
  const uint8_t checker[] = {0, 0, 0, 255, 200, 200, 200, 255, 200, 200, 200, 255, 0, 0, 0, 255};
  // The mean of 0, 200, 200 and 0 is 100, and averaging only one of the axes could not reduce the
  // four pixels to one.
  EXPECT_EQ(resample_rgba(checker, 2, 2, 1, 1), (std::vector<uint8_t>{100, 100, 100, 255}));
}

}  // namespace
}  // namespace quon
