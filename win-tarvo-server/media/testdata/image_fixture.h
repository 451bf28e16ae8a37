// Small encoded images made in the test: PNG through libpng's simplified writer, JPEG through
// libjpeg, and the base64 data URIs that carry them in chat messages.
#pragma once

#include <png.h>
// jpeglib.h needs FILE and size_t declared first.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <jpeglib.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quon::testimg {

// Makes encoded images in memory, so tests need no image files. png asks a function for each pixel
// and solid_png passes it a constant one; solid_jpeg compresses one row of pixels again and again.
// base64 and data_uri then turn the bytes of either format into text. PNG failures throw
// std::runtime_error, while libjpeg errors go to its standard handler, which ends the process.
struct Rgba {
  uint8_t r, g, b, a;
};

// A PNG of w x h straight (not premultiplied) RGBA pixels, colour(x, y) each.
inline std::vector<uint8_t> png(int w, int h, const std::function<Rgba(int, int)>& colour) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const Rgba c = colour(x, y);
      // Rows are packed without padding: for w 4, pixel (1, 2) starts at byte (2 * 4 + 1) * 4 =
      // 36.
      uint8_t* p = px.data() + (static_cast<size_t>(y) * w + x) * 4;
      p[0] = c.r;
      p[1] = c.g;
      p[2] = c.b;
      p[3] = c.a;
    }
  }
  png_image image;
  // libpng's simplified API requires a zeroed struct with the version set before its first call.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(w);
  image.height = static_cast<png_uint_32>(h);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With no buffer the call only computes the size needed, which the second call then gets as its
  // limit.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, px.data(), 0, nullptr)) {
    throw std::runtime_error(image.message);
  }
  std::vector<uint8_t> out(size);
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, px.data(), 0, nullptr)) {
    throw std::runtime_error(image.message);
  }
  // The second call sets size to the bytes really written, so anything beyond it is cut off.
  out.resize(size);
  return out;
}

inline std::vector<uint8_t> solid_png(int w, int h, Rgba c) {
  return png(w, h, [c](int, int) { return c; });
}

// A baseline JPEG of w x h pixels of one RGB colour; grey keeps only r, in one channel.
inline std::vector<uint8_t> solid_jpeg(int w, int h, uint8_t r, uint8_t g, uint8_t b,
                                       bool grey = false) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  // The error handler must be in place before jpeg_create_compress, which can already report
  // errors.
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  // Given a null buffer, libjpeg allocates one with malloc and leaves its release to the caller.
  jpeg_mem_dest(&cinfo, &mem, &size);
  cinfo.image_width = static_cast<JDIMENSION>(w);
  cinfo.image_height = static_cast<JDIMENSION>(h);
  cinfo.input_components = grey ? 1 : 3;
  cinfo.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
  // The defaults depend on in_color_space, so it must be set first; the quality in turn overrides
  // a default and must follow.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 95, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  // Sized for three channels in both cases; a grey image uses only the first w bytes.
  std::vector<uint8_t> row(static_cast<size_t>(w) * 3);
  for (int x = 0; x < w; ++x) {
    if (grey) {
      row[x] = r;
      continue;
    }
    row[x * 3] = r;
    row[x * 3 + 1] = g;
    row[x * 3 + 2] = b;
  }
  // Each write advances next_scanline, which ends the loop after h copies of the row.
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW p = row.data();
    jpeg_write_scanlines(&cinfo, &p, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // mem and size are final only after jpeg_finish_compress, and destroying cinfo does not free the
  // buffer.
  std::vector<uint8_t> out(mem, mem + size);
  std::free(mem);
  return out;
}

inline std::string base64(const std::vector<uint8_t>& bytes) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Three bytes become four letters of six bits each: 77, 97, 110 give the indices 19, 22, 5, 46,
  // so "TWFu".
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += abc[(v >> s) & 63];
  }
  // One byte left over gives two letters and "==": 255 becomes "/w==". Two give three letters and
  // one "=".
  if (i + 1 == bytes.size()) {
    const uint32_t v = bytes[i] << 16;
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

inline std::string data_uri(const std::vector<uint8_t>& bytes,
                            const std::string& media_type = "image/png") {
  // The media type is not derived from the bytes, so a JPEG needs its type passed in.
  return "data:" + media_type + ";base64," + base64(bytes);
}

}  // namespace quon::testimg
