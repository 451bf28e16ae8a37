/*
 * Converts a stored base64 image into the data and dictionary values of a PDF image object.
 * from_source decodes the base64 and picks a decoder by the declared media type. A PNG has its
 * chunks walked, its joined data inflated up to the size its header implies, its row filters
 * undone and any alpha removed, in that order. A JPEG is only scanned for its dimensions and kept
 * as it is. Each step reports failure as an empty optional, which the callers pass on.
 */
#include "vesk/present/export_pdf/image.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "vesk/computer/b64.h"

namespace vesk::present::export_pdf {
namespace {

// Reads big-endian without a bounds check; callers must know that four bytes are there.
std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
         (std::uint32_t{b[at + 2]} << 8) | std::uint32_t{b[at + 3]};
}

std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

// Picks whichever of left, above and upper left is nearest to a + b - c. Ties must go to a, then
// b, as the PNG standard orders them, or the samples come out wrong. With a=10, b=20, c=12 the
// estimate is 18, the distances are 8, 2 and 6, and b wins.
std::uint8_t paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
  if (pb <= pc) return static_cast<std::uint8_t>(b);
  return static_cast<std::uint8_t>(c);
}

// Rows of `stride` bytes, each led by its filter byte; none when a size leaves 64 bits.
std::optional<std::size_t> filtered_size(std::uint32_t width, std::uint32_t height,
                                         std::uint32_t bpp, std::size_t* stride_out = nullptr) {
  std::size_t stride = 0, total = 0;
  if (__builtin_mul_overflow(std::size_t{width}, std::size_t{bpp}, &stride)) return std::nullopt;
  // The largest stride would wrap to 0 when the filter byte is added below.
  if (stride == SIZE_MAX) return std::nullopt;
  if (__builtin_mul_overflow(stride + 1, std::size_t{height}, &total)) return std::nullopt;
  if (stride_out) *stride_out = stride;
  return total;
}

}  // namespace

// The declared type is not second-guessed: a PNG labelled image/jpeg fails the JPEG marker check
// and is not embedded.
std::optional<PdfImage> from_source(const provider::ImageSource& source) {
  auto bytes = computer::backend::cua::b64::decode(source.data);
  if (!bytes) return std::nullopt;
  if (source.media_type == "image/png") return png::decode(*bytes);
  if (source.media_type == "image/jpeg") return jpeg::decode(*bytes);
  return std::nullopt;
}

std::optional<chunks::Walk> chunks::walk(std::span<const std::uint8_t> bytes) {
  Walk out;
  // Skips the signature, which png::decode has already checked.
  std::size_t p = 8;
  // `p` can land up to four bytes past the end when the last checksum is missing, so it is
  // compared before the subtraction, which would otherwise wrap.
  while (p <= bytes.size() && bytes.size() - p >= 8) {
    const std::size_t n = be32(bytes, p);
    const auto type = bytes.subspan(p + 4, 4);
    if (n > bytes.size() - p - 8) return std::nullopt;
    const auto data = bytes.subspan(p + 8, n);
    const auto is = [&](const char* t) { return std::memcmp(type.data(), t, 4) == 0; };
    if (is("IDAT")) {
      // Consecutive IDAT chunks are pieces of one zlib stream and must be joined before inflating.
      out.idat.insert(out.idat.end(), data.begin(), data.end());
    } else if (is("IEND")) {
      break;
    } else if (is("IHDR")) {
      if (n < 13) return std::nullopt;
      out.width = be32(data, 0);
      out.height = be32(data, 4);
      out.bit_depth = data[8];
      out.colour_type = data[9];
      // Interlaced images store their rows in several passes, which defilter cannot put together.
      if (data[12] != 0) return std::nullopt;
    }
    // Adds the length and type fields (8) and the checksum (4), which is not verified: an IHDR at
    // 8 with 13 bytes leads to 33.
    p += n + 12;
  }
  // A missing IEND is accepted. Without an IHDR the bit depth stays 0, which png::decode refuses.
  return out;
}

std::optional<std::vector<std::uint8_t>> defilter(std::span<const std::uint8_t> rows,
                                                  std::uint32_t width, std::uint32_t height,
                                                  std::uint32_t bpp) {
  std::size_t stride = 0;
  const auto need = filtered_size(width, height, bpp, &stride);
  if (!need || rows.size() < *need) return std::nullopt;
  std::vector<std::uint8_t> out(stride * height);
  for (std::size_t r = 0; r < height; ++r) {
    const std::uint8_t* in = rows.data() + r * (stride + 1);
    const std::uint8_t filter = in[0];
    ++in;
    std::uint8_t* cur = out.data() + r * stride;
    // Predictions use restored bytes, not filtered ones, so `up` points into the output and rows
    // must be done top to bottom, left to right.
    const std::uint8_t* up = r > 0 ? cur - stride : nullptr;
    for (std::size_t i = 0; i < stride; ++i) {
      // The left neighbour is the same channel of the previous pixel, hence `bpp` bytes back.
      // Neighbours outside the image count as 0.
      const int a = i >= bpp ? cur[i - bpp] : 0;
      const int b = up ? up[i] : 0;
      const int c = (up && i >= bpp) ? up[i - bpp] : 0;
      int v = in[i];
      switch (filter) {
        case 0:
          break;
        case 1:
          v += a;
          break;
        case 2:
          v += b;
          break;
        case 3:
          // The sum is taken in int, since a + b may pass 255 before it is halved.
          v += (a + b) / 2;
          break;
        case 4:
          v += paeth(a, b, c);
          break;
        default:
          return std::nullopt;
      }
      // Keeps the low eight bits, as PNG filters work modulo 256: 200 with a left neighbour of 100
      // gives 300, stored as 44.
      cur[i] = static_cast<std::uint8_t>(v);
    }
  }
  return out;
}

// Drops the last byte of each pixel without blending, so a transparent pixel shows its stored
// colour as opaque. An incomplete pixel at the end is ignored.
std::vector<std::uint8_t> strip_alpha(std::span<const std::uint8_t> pixels,
                                      std::uint32_t bytes_per_pixel) {
  std::vector<std::uint8_t> out;
  // Zero would divide by zero in the reserve and never advance the loop.
  if (bytes_per_pixel == 0) return out;
  out.reserve(pixels.size() / bytes_per_pixel * (bytes_per_pixel - 1));
  for (std::size_t i = 0; i + bytes_per_pixel <= pixels.size(); i += bytes_per_pixel)
    out.insert(out.end(), pixels.begin() + i, pixels.begin() + i + bytes_per_pixel - 1);
  return out;
}

std::optional<std::vector<std::uint8_t>> inflate_bounded(std::span<const std::uint8_t> data,
                                                         std::size_t limit) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return std::nullopt;
  std::vector<std::uint8_t> out;
  // The output grows as the stream yields, so a header claiming a huge image costs only what
  // the data really inflates to.
  constexpr std::size_t kStep = 1 << 16;
  std::size_t offered = 0;
  bool ok = false;
  while (true) {
    if (zs.avail_in == 0 && offered < data.size()) {
      // zlib counts input in a uInt, so long data is handed over in pieces of at most 1 GiB.
      const std::size_t n = std::min<std::size_t>(data.size() - offered, 1u << 30);
      zs.next_in = const_cast<Bytef*>(data.data() + offered);
      zs.avail_in = static_cast<uInt>(n);
      offered += n;
    }
    // Enough output counts as success; the rest of the stream, its checksum included, is not
    // looked at.
    if (out.size() >= limit) {
      ok = true;
      break;
    }
    const std::size_t have = out.size();
    const std::size_t room = std::min(kStep, limit - have);
    out.resize(have + room);
    zs.next_out = out.data() + have;
    zs.avail_out = static_cast<uInt>(room);
    const uInt in_before = zs.avail_in;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    // Cuts the vector back to what inflate really wrote, so the next round appends right behind
    // it.
    out.resize(have + (room - zs.avail_out));
    if (rc == Z_STREAM_END) {
      // The stream may end with fewer than `limit` bytes; defilter then rejects the short rows.
      ok = true;
      break;
    }
    const bool progress = zs.avail_in != in_before || out.size() != have;
    // A stream cut short stops making progress once its input is used up.
    if ((rc != Z_OK && rc != Z_BUF_ERROR) || !progress) break;
  }
  inflateEnd(&zs);
  if (!ok) return std::nullopt;
  return out;
}

std::optional<PdfImage> png::decode(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  // The signature and a full IHDR chunk already take 33 bytes.
  if (bytes.size() <= 32 || std::memcmp(bytes.data(), kSignature, 8) != 0) return std::nullopt;
  auto w = chunks::walk(bytes);
  if (!w || w->bit_depth != 8) return std::nullopt;
  std::uint32_t bpp = 0;
  switch (w->colour_type) {
    case 0:
      bpp = 1;
      break;
    case 2:
      bpp = 3;
      break;
    case 6:
      bpp = 4;
      break;
    // Palette and grey-with-alpha images end here.
    default:
      return std::nullopt;
  }
  if (w->width == 0 || w->height == 0 || w->idat.empty()) return std::nullopt;
  const auto need = filtered_size(w->width, w->height, bpp);
  if (!need) return std::nullopt;
  // The limit is exactly what the rows need, so a small file that inflates enormously cannot grow
  // the buffer further.
  auto raw = inflate_bounded(w->idat, *need);
  if (!raw) return std::nullopt;
  auto rows = defilter(*raw, w->width, w->height, bpp);
  if (!rows) return std::nullopt;
  PdfImage img;
  // Alpha goes only after defiltering, because the filters were applied over four-byte pixels.
  img.data = bpp == 4 ? strip_alpha(*rows, 4) : std::move(*rows);
  img.colour_space = bpp == 1 ? "/DeviceGray" : "/DeviceRGB";
  img.width = w->width;
  img.height = w->height;
  return img;
}

std::optional<jpeg::Dims> jpeg::dims(std::span<const std::uint8_t> b) {
  if (b.size() < 6 || b[0] != 0xFF || b[1] != 0xD8) return std::nullopt;
  Dims d;
  std::size_t i = 2;
  while (i + 3 < b.size()) {
    if (b[i] != 0xFF) return std::nullopt;
    const std::uint8_t m = b[i + 1];
    // Restart and start-of-image markers have no length field.
    if (m >= 0xD0 && m <= 0xD8) {
      i += 2;
      continue;
    }
    // The frame headers share their range with three other markers: C4 (Huffman tables), C8
    // (reserved) and CC (arithmetic coding).
    if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
      if (i + 9 >= b.size()) return std::nullopt;
      // Height comes before width, after the marker, the length and one precision byte.
      d.height = be16(b, i + 5);
      d.width = be16(b, i + 7);
      d.components = b[i + 9];
      return d;
    }
    const std::size_t len = be16(b, i + 2);
    // The length counts its own two bytes, so 7 is the least that can hold the five-letter tag.
    if (m == 0xEE && len >= 7 && i + 9 <= b.size() && std::memcmp(&b[i + 4], "Adobe", 5) == 0)
      d.adobe = true;
    i += 2 + len;
  }
  return std::nullopt;
}

std::optional<PdfImage> jpeg::decode(std::span<const std::uint8_t> bytes) {
  const auto d = dims(bytes);
  if (!d) return std::nullopt;
  PdfImage img;
  switch (d->components) {
    case 1:
      img.colour_space = "/DeviceGray";
      break;
    case 3:
      img.colour_space = "/DeviceRGB";
      break;
    case 4:
      img.colour_space = "/DeviceCMYK";
      // Maps each of the four channels from 1 down to 0, undoing the inversion.
      if (d->adobe) img.decode = "[1 0 1 0 1 0 1 0]";
      break;
    default:
      return std::nullopt;
  }
  // The whole file is copied, because the PDF reader decodes the JPEG itself through the filter
  // named below.
  img.data.assign(bytes.begin(), bytes.end());
  img.filter = "/DCTDecode";
  img.width = d->width;
  img.height = d->height;
  return img;
}

}  // namespace vesk::present::export_pdf
