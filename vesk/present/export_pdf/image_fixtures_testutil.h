// Test images: PNGs written through zlib with a chosen filter per row and the data split over
// several IDAT chunks, CMYK JPEGs through libjpeg, JPEGs from Debian's cjpeg, and libpng's
// decoding of a PNG as the reference samples.
#pragma once

#include <png.h>
#include <zlib.h>
// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vesk/util/rt/process.h"

namespace vesk::present::export_pdf::testutil {

using Bytes = std::vector<std::uint8_t>;

inline void put32(Bytes& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

inline void chunk(Bytes& out, const char* type, const Bytes& data) {
  put32(out, static_cast<std::uint32_t>(data.size()));
  Bytes body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  out.insert(out.end(), body.begin(), body.end());
  put32(out, static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

inline Bytes zlib_compress(const Bytes& raw) {
  uLongf n = compressBound(static_cast<uLong>(raw.size()));
  Bytes out(n);
  compress2(out.data(), &n, raw.data(), static_cast<uLong>(raw.size()), 9);
  out.resize(n);
  return out;
}

struct PngLayout {
  std::uint32_t width = 0, height = 0;
  std::uint8_t bit_depth = 8, colour_type = 2, interlace = 0;
  std::uint32_t bytes_per_pixel = 3;
  // The filter of row r is filters[r % size].
  std::vector<std::uint8_t> filters = {0};
  int idat_chunks = 1;
};

// Samples of the image, row by row, `bytes_per_pixel` bytes a pixel.
inline Bytes pattern(const PngLayout& s) {
  Bytes px(static_cast<std::size_t>(s.width) * s.height * s.bytes_per_pixel);
  for (std::size_t i = 0; i < px.size(); ++i)
    px[i] = static_cast<std::uint8_t>((i * 37 + (i / 7) * 11 + (i % 5) * 53) & 0xFF);
  return px;
}

inline int predictor(std::uint8_t filter, int a, int b, int c) {
  switch (filter) {
    case 1:
      return a;
    case 2:
      return b;
    case 3:
      return (a + b) / 2;
    case 4: {
      const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
      return pa <= pb && pa <= pc ? a : (pb <= pc ? b : c);
    }
    default:
      return 0;
  }
}

inline Bytes png_file(const PngLayout& s, const Bytes& px, std::optional<Bytes> idat = {}) {
  const std::size_t stride = static_cast<std::size_t>(s.width) * s.bytes_per_pixel;
  Bytes raw;
  for (std::size_t r = 0; !idat && r < s.height; ++r) {
    const std::uint8_t f = s.filters[r % s.filters.size()];
    raw.push_back(f);
    for (std::size_t i = 0; i < stride; ++i) {
      const auto at = [&](std::size_t row, std::size_t col) { return int{px[row * stride + col]}; };
      const int a = i >= s.bytes_per_pixel ? at(r, i - s.bytes_per_pixel) : 0;
      const int b = r > 0 ? at(r - 1, i) : 0;
      const int c = r > 0 && i >= s.bytes_per_pixel ? at(r - 1, i - s.bytes_per_pixel) : 0;
      raw.push_back(static_cast<std::uint8_t>(at(r, i) - predictor(f, a, b, c)));
    }
  }
  const Bytes z = idat ? *idat : zlib_compress(raw);
  Bytes out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  Bytes ihdr;
  put32(ihdr, s.width);
  put32(ihdr, s.height);
  ihdr.insert(ihdr.end(), {s.bit_depth, s.colour_type, 0, 0, s.interlace});
  chunk(out, "IHDR", ihdr);
  const std::size_t part = (z.size() + s.idat_chunks - 1) / s.idat_chunks;
  for (std::size_t at = 0; at < z.size(); at += part)
    chunk(out, "IDAT", Bytes(z.begin() + at, z.begin() + std::min(z.size(), at + part)));
  chunk(out, "IEND", {});
  return out;
}

// libpng's reading of the file in the given simplified format, or nothing when it refuses.
inline std::optional<Bytes> libpng_samples(const Bytes& file, std::uint32_t format) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, file.data(), file.size())) return std::nullopt;
  img.format = format;
  Bytes out(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, out.data(), 0, nullptr)) return std::nullopt;
  return out;
}

// A JPEG of four-component samples through libjpeg, which marks it with an Adobe segment.
inline Bytes cmyk_jpeg(int w, int h, std::uint8_t c, std::uint8_t m, std::uint8_t y,
                       std::uint8_t k) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &mem, &size);
  cinfo.image_width = static_cast<JDIMENSION>(w);
  cinfo.image_height = static_cast<JDIMENSION>(h);
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_CMYK;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 95, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  Bytes row(static_cast<std::size_t>(w) * 4);
  for (int x = 0; x < w; ++x) {
    row[x * 4] = c;
    row[x * 4 + 1] = m;
    row[x * 4 + 2] = y;
    row[x * 4 + 3] = k;
  }
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW p = row.data();
    jpeg_write_scanlines(&cinfo, &p, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  Bytes out(mem, mem + size);
  std::free(mem);
  return out;
}

// Debian's cjpeg on a binary PPM of one colour; empty when the program is missing.
inline Bytes cjpeg(std::vector<std::string> options, int w, int h, std::uint8_t r, std::uint8_t g,
                   std::uint8_t b) {
  std::string ppm = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  for (int i = 0; i < w * h; ++i)
    ppm += {static_cast<char>(r), static_cast<char>(g), static_cast<char>(b)};
  rt::Command cmd;
  cmd.argv = {"cjpeg"};
  cmd.argv.insert(cmd.argv.end(), options.begin(), options.end());
  cmd.in = rt::Stdio::Pipe;
  cmd.input = std::move(ppm);
  cmd.timeout = std::chrono::seconds(60);
  auto out = rt::run(cmd);
  if (!out || !out->status.success()) return {};
  return Bytes(out->out.begin(), out->out.end());
}

}  // namespace vesk::present::export_pdf::testutil
