/*
 * Checks the export's image decoding against independent references: libpng's samples for PNGs,
 * and the untouched file bytes for JPEGs. Images are built in memory and handed either straight to
 * a decoder or to from_source, which also covers base64 and the media type. A refused input shows
 * up as an empty result. The truncation and damage loops hardly compare anything: they rely on a
 * memory-checking build to expose a read outside the buffer.
 */
#include "vesk/present/export_pdf/image.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "vesk/present/export_pdf/image_fixtures_testutil.h"
#include "vesk/tool/image_view/image_src/image_src.h"
#include "win-tarvo-server/media/testdata/image_fixture.h"

namespace vesk::present::export_pdf {
namespace {

using testutil::Bytes;
using testutil::PngLayout;

// Encodes the bytes first, so a test that uses this goes through from_source's base64 step and
// media type choice as well as the decoder.
provider::ImageSource source(const Bytes& b, std::string media_type) {
  return {"base64", std::move(media_type), tool::image_view::base64_encode(b)};
}

TEST(PdfImages, PngsDecodeToLibpngsSamples) {
  const struct {
    const char* name;
    std::uint8_t colour_type;
    std::uint32_t bpp;
    std::uint32_t format;  // libpng's reading
    const char* space;
  } kinds[] = {{"grey", 0, 1, PNG_FORMAT_GRAY, "/DeviceGray"},
               {"rgb", 2, 3, PNG_FORMAT_RGB, "/DeviceRGB"},
               {"rgba", 6, 4, PNG_FORMAT_RGBA, "/DeviceRGB"}};
  // Each of PNG's five row filters runs alone, so a failure names the filter at fault. The two
  // mixed sets then make filters follow one another in both directions, since Up, Average and
  // Paeth read the row above after it has been restored.
  const std::vector<std::vector<std::uint8_t>> filter_sets = {
      {0}, {1}, {2}, {3}, {4}, {0, 1, 2, 3, 4}, {4, 3, 2, 1, 0}};
  for (const auto& k : kinds) {
    for (const auto& filters : filter_sets) {
      // With three IDAT chunks the zlib stream is split at places that mean nothing to it, so the
      // parts must be joined before they are inflated.
      for (const int chunks : {1, 3}) {
        PngLayout s;
        // Width and height differ, so swapping them anywhere would show.
        s.width = 13;
        s.height = 11;
        s.colour_type = k.colour_type;
        s.bytes_per_pixel = k.bpp;
        s.filters = filters;
        s.idat_chunks = chunks;
        const Bytes file = testutil::png_file(s, testutil::pattern(s));
        const auto want = testutil::libpng_samples(file, k.format);
        ASSERT_TRUE(want) << k.name;
        const auto img = from_source(source(file, "image/png"));
        ASSERT_TRUE(img) << k.name << " filter " << int(filters[0]) << " chunks " << chunks;
        // An RGBA file is expected as its RGB samples with every fourth byte dropped; the colours
        // are not blended with the alpha.
        EXPECT_EQ(img->data, k.bpp == 4 ? strip_alpha(*want, 4) : *want)
            << k.name << " filter " << int(filters[0]) << " chunks " << chunks;
        EXPECT_EQ(img->colour_space, k.space);
        // No filter means the data is plain samples, unlike a JPEG, which stays compressed.
        EXPECT_FALSE(img->filter);
        EXPECT_EQ(img->width, 13u);
        EXPECT_EQ(img->height, 11u);
        EXPECT_EQ(img->bits_per_component, 8);
      }
    }
  }
  // A fully transparent pixel keeps its stored colour; the libpng writer's file decodes too.
  const Bytes clear = quon::testimg::solid_png(3, 2, {10, 20, 30, 0});
  const auto img = png::decode(clear);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->data,
            (Bytes{10, 20, 30, 10, 20, 30, 10, 20, 30, 10, 20, 30, 10, 20, 30, 10, 20, 30}));
}

TEST(PdfImages, PngsOutsideTheSubsetAreRefused) {
  const auto layout = [](std::uint8_t type, std::uint8_t depth, std::uint32_t bpp) {
    PngLayout s;
    s.width = 4;
    s.height = 4;
    s.colour_type = type;
    s.bit_depth = depth;
    s.bytes_per_pixel = bpp;
    return s;
  };
  PngLayout interlaced = layout(2, 8, 3);
  interlaced.interlace = 1;
  const struct {
    const char* name;
    PngLayout s;
  } cases[] = {{"palette", layout(3, 8, 1)},
               {"16-bit", layout(2, 16, 6)},
               {"grey with alpha", layout(4, 8, 2)},
               {"interlaced", interlaced},
               {"zero width", layout(2, 8, 3)}};
  for (const auto& c : cases) {
    PngLayout s = c.s;
    Bytes px = testutil::pattern(s);
    // The width is zeroed only after the pixels were made for a width of 4, so the file still
    // carries image data and the header is what is wrong.
    if (std::string_view(c.name) == "zero width") s.width = 0;
    EXPECT_FALSE(png::decode(testutil::png_file(s, px))) << c.name;
  }
  // 32 bytes are refused before the chunks are read; 33 get as far as the walk.
  Bytes file = testutil::png_file(layout(2, 8, 3), testutil::pattern(layout(2, 8, 3)));
  // The whole file has to decode, or the refusal of its first 32 bytes would prove nothing. The
  // signature takes 8 bytes and the IHDR chunk 4 + 4 + 13 + 4 = 25, which makes the 33.
  EXPECT_TRUE(png::decode(file));
  EXPECT_FALSE(png::decode(Bytes(file.begin(), file.begin() + 32)));
  // A broken stream, an unknown row filter, too few rows, chunks after IEND never read.
  PngLayout bad = layout(2, 8, 3);
  // PNG defines row filters 0 to 4, so 5 is the first unknown one.
  bad.filters = {5};
  EXPECT_FALSE(png::decode(testutil::png_file(bad, testutil::pattern(bad))));
  // 0x78 0x9c is a valid zlib header and the 1 opens a final stored block, but the data ends after
  // two of that block's four length bytes.
  EXPECT_FALSE(png::decode(testutil::png_file(layout(2, 8, 3), {}, Bytes{0x78, 0x9c, 1, 2, 3})));
  Bytes tail = file;
  // This chunk claims 200 bytes and has none, so a walk that went on after IEND would run off the
  // end and refuse the file.
  tail.insert(tail.end(), {0, 0, 0, 200, 'I', 'D', 'A', 'T'});
  EXPECT_TRUE(png::decode(tail));
  // Wrong CRCs do not matter.
  Bytes crc = file;
  // Offset 29 is the first CRC byte of IHDR: 8 for the signature, 8 for length and type, 13 for
  // the header data.
  crc[8 + 8 + 13] ^= 0xFF;
  EXPECT_TRUE(png::decode(crc));
}

TEST(PdfImages, TruncatedFilesNeverReadPastTheirEnd) {
  PngLayout s;
  s.width = 9;
  s.height = 7;
  s.filters = {4, 1};
  s.idat_chunks = 2;
  const Bytes png = testutil::png_file(s, testutil::pattern(s));
  const Bytes jpg = quon::testimg::solid_jpeg(9, 7, 200, 10, 10);
  // Copies of exactly the prefix length, so the sanitizer sees any read beyond it.
  for (std::size_t n = 0; n < png.size(); ++n) {
    const Bytes cut(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(n));
    const auto img = png::decode(cut);
    // A shortened file may decode only if every row is still there: 9 x 7 pixels of 3 bytes, 189
    // in all.
    if (img) {
      EXPECT_EQ(img->data.size(), 9u * 7 * 3);  // only IEND (and the CRC) missing
    }
  }
  for (std::size_t n = 0; n < jpg.size(); ++n) {
    const Bytes cut(jpg.begin(), jpg.begin() + static_cast<std::ptrdiff_t>(n));
    (void)jpeg::decode(cut);
  }
  // Damaged bytes anywhere: decoding may refuse but never reads outside the copy.
  std::uint32_t seed = 12345;
  // A fixed seed makes each run damage the same bytes, so a failure can be repeated. The callers
  // shift the value right because the low bits of such a generator repeat after a short period.
  const auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  for (int round = 0; round < 3000; ++round) {
    Bytes p = round % 2 ? png : jpg;
    // One to four bytes are overwritten. Odd rounds take the PNG and get 2 or 4, even rounds take
    // the JPEG and get 1 or 3.
    for (int k = 0; k < 1 + round % 4; ++k) p[(next() >> 8) % p.size()] = next() >> 16 & 0xFF;
    p.resize(p.size() - (next() >> 8) % 8);
    (void)(round % 2 ? png::decode(p) : jpeg::decode(p));
  }
  // A chunk whose length runs past the end is refused.
  Bytes longer = png;
  // Offset 36 is the low byte of the big-endian length of the chunk after IHDR, which now claims
  // at least 255 bytes.
  longer[8 + 25 + 3] = 0xFF;
  EXPECT_FALSE(chunks::walk(longer));
  // Headers whose sizes leave 64 bits are not embeddable.
  EXPECT_FALSE(defilter(Bytes(8), 0xFFFFFFFF, 0xFFFFFFFF, 4));
}

TEST(PdfImages, DataThatInflatesFarPastTheRowsStopsAtWhatTheRowsNeed) {
  // 16 x 16 RGB needs 16 x 49 bytes; the stream holds 256 MiB of zeros.
  z_stream zs{};
  ASSERT_EQ(deflateInit(&zs, 9), Z_OK);
  const Bytes zeros(1 << 20, 0);
  Bytes z(1 << 20);
  std::size_t used = 0;
  // The same 1 MiB of zeros is fed 256 times, so the test never holds the 256 MiB itself.
  for (int i = 0; i < 256; ++i) {
    zs.next_in = const_cast<Bytef*>(zeros.data());
    zs.avail_in = static_cast<uInt>(zeros.size());
    do {
      // Growing first leaves deflate room to write. The resize can move the buffer, so next_out
      // has to be set again after it.
      if (z.size() - used < 4096) z.resize(z.size() * 2);
      zs.next_out = z.data() + used;
      zs.avail_out = static_cast<uInt>(z.size() - used);
      // Only the last block finishes the stream. Finishing may take several calls, and the loop
      // repeats while the output comes back full.
      deflate(&zs, i == 255 ? Z_FINISH : Z_NO_FLUSH);
      used = z.size() - zs.avail_out;
    } while (zs.avail_in > 0 || (i == 255 && zs.avail_out == 0));
  }
  deflateEnd(&zs);
  z.resize(used);
  PngLayout s;
  s.width = 16;
  s.height = 16;
  const Bytes file = testutil::png_file(s, {}, z);
  rusage before{}, after{};
  // ru_maxrss is a peak that never falls, so the difference shows how far decoding raised it. The
  // limit of 64 MiB is a quarter of what inflating everything would take.
  getrusage(RUSAGE_SELF, &before);
  const auto img = png::decode(file);
  getrusage(RUSAGE_SELF, &after);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->data, Bytes(16 * 16 * 3, 0));
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024);  // KiB
  // 784 is 16 rows of 49 bytes: one filter byte and 48 bytes of samples.
  EXPECT_EQ(inflate_bounded(z, 784)->size(), 784u);
}

TEST(PdfImages, JpegsPassThroughWithTheirColourSpace) {
  const Bytes rgb = quon::testimg::solid_jpeg(21, 9, 200, 30, 40);
  const Bytes grey = quon::testimg::solid_jpeg(5, 6, 90, 0, 0, true);
  const Bytes cmyk = testutil::cmyk_jpeg(8, 8, 0, 255, 255, 255);
  const Bytes progressive = testutil::cjpeg({"-progressive"}, 17, 3, 10, 200, 10);
  const Bytes cgrey = testutil::cjpeg({"-grayscale"}, 4, 4, 10, 200, 10);
  const struct {
    const char* name;
    // The rows refer to the files above instead of copying them, so those must outlive the table.
    const Bytes& file;
    std::uint32_t w, h;
    const char* space;
    bool decode;
  } cases[] = {{"baseline", rgb, 21, 9, "/DeviceRGB", false},
               {"grey", grey, 5, 6, "/DeviceGray", false},
               {"cmyk with Adobe marker", cmyk, 8, 8, "/DeviceCMYK", true},
               {"progressive", progressive, 17, 3, "/DeviceRGB", false},
               {"cjpeg grey", cgrey, 4, 4, "/DeviceGray", false}};
  for (const auto& c : cases) {
    ASSERT_FALSE(c.file.empty()) << c.name << ": cjpeg (libjpeg-turbo-progs) missing";
    const auto img = from_source(source(c.file, "image/jpeg"));
    ASSERT_TRUE(img) << c.name;
    // The JPEG is embedded byte for byte; only its header is read for size and colour space.
    EXPECT_EQ(img->data, c.file) << c.name;
    EXPECT_EQ(img->width, c.w) << c.name;
    EXPECT_EQ(img->height, c.h) << c.name;
    EXPECT_EQ(img->colour_space, c.space) << c.name;
    EXPECT_EQ(img->filter, "/DCTDecode");
    // Only the CMYK file expects a decode array, because JPEGs with the Adobe marker
    // conventionally store their inks inverted.
    EXPECT_EQ(img->decode.has_value(), c.decode) << c.name;
  }
  // Two components are no colour space the PDF has; a bad marker ends the walk.
  Bytes two = rgb;
  const auto d = jpeg::dims(rgb);
  ASSERT_TRUE(d);
  // Starts after the two-byte SOI and looks for the baseline frame header. Its component count
  // sits 9 bytes after the marker's start: marker 2, length 2, precision 1, height 2, width 2.
  for (std::size_t i = 2; i + 9 < two.size(); ++i)
    if (two[i] == 0xFF && two[i + 1] == 0xC0) {
      two[i + 9] = 2;
      break;
    }
  EXPECT_FALSE(jpeg::decode(two));
  // The first header has 0x00 where a marker's 0xFF belongs; the second announces a frame of 8
  // bytes but ends right after the length.
  EXPECT_FALSE(jpeg::dims(Bytes{0xFF, 0xD8, 0x00, 0xE0, 0, 16, 0, 0}));
  EXPECT_FALSE(jpeg::dims(Bytes{0xFF, 0xD8, 0xFF, 0xC0, 0, 8}));
}

TEST(PdfImages, MediaTypesAreComparedExactlyAndBase64LinesJoin) {
  const Bytes png = quon::testimg::solid_png(2, 2, {1, 2, 3, 255});
  const Bytes jpg = quon::testimg::solid_jpeg(2, 2, 1, 2, 3);
  std::string lines = tool::image_view::base64_encode(png);
  // Breaks after 10 characters and then after every 9, so they also fall inside base64's groups of
  // four.
  for (std::size_t at = 10; at < lines.size(); at += 11) lines.insert(at, "\r\n");
  EXPECT_TRUE(from_source({"base64", "image/png", lines}));
  EXPECT_FALSE(from_source(source(png, "image/PNG")));
  // The declared type picks the decoder, so a sound PNG labelled as JPEG is refused, not
  // recognised by its content.
  EXPECT_FALSE(from_source(source(png, "image/jpeg")));
  EXPECT_FALSE(from_source(source(jpg, "image/jpg")));
  EXPECT_FALSE(from_source(source(jpg, "image/gif")));
  EXPECT_FALSE(from_source({"base64", "image/png", "iVBO-"}));
  // The first field does not decide: data labelled "url" is still decoded as base64.
  EXPECT_TRUE(from_source({"url", "image/jpeg", tool::image_view::base64_encode(jpg)}));
}

}  // namespace
}  // namespace vesk::present::export_pdf
