// The imaging layer over libpng's simplified reader and libjpeg.
#include "win-tarvo-server/media/image_codec.h"

#include <png.h>
// jpeglib.h needs FILE and size_t declared first.
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

namespace quon {
namespace {

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

enum class Format { png, jpeg };

struct Header {
  Format format;
  int32_t width;
  int32_t height;
};

// --- JPEG: libjpeg reports errors through a callback that must not return; it jumps back to
// the setjmp of the function that drives the decoder. Those functions hold only plain C data,
// so the jump skips no destructor.

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

void jpeg_on_error(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1);
}

// Warnings (a truncated stream, for one) are not printed: the layer writes no log lines.
void jpeg_on_message(j_common_ptr) {}

bool jpeg_read_size(const uint8_t* bytes, size_t size, int32_t* width, int32_t* height) {
  jpeg_decompress_struct cinfo;
  JpegError err;
  std::memset(&cinfo, 0, sizeof cinfo);
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_on_error;
  err.mgr.output_message = jpeg_on_message;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, bytes, static_cast<unsigned long>(size));
  jpeg_read_header(&cinfo, TRUE);
  *width = static_cast<int32_t>(cinfo.image_width);
  *height = static_cast<int32_t>(cinfo.image_height);
  jpeg_destroy_decompress(&cinfo);
  return *width > 0 && *height > 0;
}

// Decodes into `out` (width x height x 4 bytes, as the header said), alpha 255.
bool jpeg_read_rgba(const uint8_t* bytes, size_t size, uint8_t* out, int32_t width,
                    int32_t height) {
  jpeg_decompress_struct cinfo;
  JpegError err;
  std::memset(&cinfo, 0, sizeof cinfo);
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_on_error;
  err.mgr.output_message = jpeg_on_message;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, bytes, static_cast<unsigned long>(size));
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&cinfo);
  if (static_cast<int32_t>(cinfo.output_width) != width ||
      static_cast<int32_t>(cinfo.output_height) != height || cinfo.output_components != 4) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out + static_cast<size_t>(cinfo.output_scanline) * width * 4;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

// --- Opening: the format from the bytes' signature, the size from the header.

Header open_bytes(const uint8_t* bytes, size_t size) {
  if (size > std::numeric_limits<uint32_t>::max()) fail("WIC: cannot wrap image bytes");
  Header h{Format::png, 0, 0};
  if (size >= 8 && png_sig_cmp(bytes, 0, 8) == 0) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    const bool ok = png_image_begin_read_from_memory(&image, bytes, size) != 0;
    png_image_free(&image);
    if (!ok || image.width == 0 || image.height == 0 ||
        image.width > static_cast<png_uint_32>(std::numeric_limits<int32_t>::max()) ||
        image.height > static_cast<png_uint_32>(std::numeric_limits<int32_t>::max())) {
      fail("WIC: unsupported or corrupt image data");
    }
    h.width = static_cast<int32_t>(image.width);
    h.height = static_cast<int32_t>(image.height);
    return h;
  }
  if (size >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) {
    h.format = Format::jpeg;
    if (!jpeg_read_size(bytes, size, &h.width, &h.height)) {
      fail("WIC: unsupported or corrupt image data");
    }
    return h;
  }
  fail("WIC: unsupported or corrupt image data");
}

Header open_frame(const uint8_t* bytes, size_t size, int32_t index) {
  Header h = open_bytes(bytes, size);
  if (index != 0) fail("WIC: no such frame");
  return h;
}

// A few kilobytes of compressed data can declare an image of billions of pixels; images are
// decoded at their own size before resizing, so such a header must not reach the allocation.
// 8192 x 8192 is far above what any vision grid keeps.
constexpr uint64_t kMaxDecodedPixels = uint64_t{1} << 26;

// The frame at its own size, premultiplied.
std::vector<uint8_t> decode_frame(const uint8_t* bytes, size_t size, const Header& h) {
  const uint64_t pixels = static_cast<uint64_t>(h.width) * static_cast<uint64_t>(h.height);
  if (pixels > kMaxDecodedPixels) {
    fail("image of " + std::to_string(h.width) + " x " + std::to_string(h.height) +
         " pixels is larger than the server decodes (" + std::to_string(kMaxDecodedPixels) +
         " pixels at most)");
  }
  std::vector<uint8_t> rgba;
  const size_t n = static_cast<size_t>(pixels) * 4;
  try {
    rgba.assign(n, 0);
  } catch (const std::bad_alloc&) {
    fail("WIC: pixel conversion failed");
  }
  if (h.format == Format::jpeg) {
    if (!jpeg_read_rgba(bytes, size, rgba.data(), h.width, h.height)) {
      fail("WIC: pixel conversion failed");
    }
    return rgba;
  }
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, bytes, size) == 0) {
    png_image_free(&image);
    fail("WIC: pixel conversion failed");
  }
  image.format = PNG_FORMAT_RGBA;
  const bool ok = png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr) != 0;
  png_image_free(&image);
  if (!ok) fail("WIC: pixel conversion failed");
  for (size_t i = 0; i < n; i += 4) {
    const unsigned a = rgba[i + 3];
    if (a == 255) continue;
    for (size_t k = 0; k < 3; ++k) rgba[i + k] = static_cast<uint8_t>((rgba[i + k] * a + 127) / 255);
  }
  return rgba;
}

// --- Resampling, one axis at a time.

struct Tap {
  int32_t index;
  float weight;
};

// For every output position along an axis, the source positions it reads and their weights
// (summing to 1).
std::vector<std::vector<Tap>> axis_taps(int32_t src, int32_t dst) {
  std::vector<std::vector<Tap>> taps(static_cast<size_t>(dst));
  const double scale = static_cast<double>(src) / dst;
  for (int32_t j = 0; j < dst; ++j) {
    std::vector<Tap>& t = taps[static_cast<size_t>(j)];
    if (dst < src) {
      // Area averaging: output pixel j covers [j * scale, (j + 1) * scale) of the source.
      const double lo = j * scale;
      const double hi = std::min<double>(src, (j + 1) * scale);
      for (int32_t i = static_cast<int32_t>(std::floor(lo)); i < hi && i < src; ++i) {
        const double cover = std::min<double>(hi, i + 1) - std::max<double>(lo, i);
        if (cover > 0) t.push_back({i, static_cast<float>(cover / (hi - lo))});
      }
    } else {
      // Linear interpolation between the source pixel centres around this output centre.
      const double x = std::clamp((j + 0.5) * scale - 0.5, 0.0, static_cast<double>(src - 1));
      const int32_t i0 = static_cast<int32_t>(std::floor(x));
      const int32_t i1 = std::min(i0 + 1, src - 1);
      const float f = static_cast<float>(x - i0);
      t.push_back({i0, 1.0f - f});
      if (i1 != i0 && f > 0) t.push_back({i1, f});
    }
  }
  return taps;
}

}  // namespace

std::vector<uint8_t> resample_rgba(const uint8_t* rgba, int32_t src_w, int32_t src_h,
                                   int32_t dst_w, int32_t dst_h) {
  const auto xt = axis_taps(src_w, dst_w);
  const auto yt = axis_taps(src_h, dst_h);
  // Rows first, into floats of src_h x dst_w, then columns.
  std::vector<float> rows(static_cast<size_t>(src_h) * dst_w * 4);
  for (int32_t y = 0; y < src_h; ++y) {
    const uint8_t* in = rgba + static_cast<size_t>(y) * src_w * 4;
    float* o = rows.data() + static_cast<size_t>(y) * dst_w * 4;
    for (int32_t x = 0; x < dst_w; ++x) {
      float acc[4] = {0, 0, 0, 0};
      for (const Tap& t : xt[static_cast<size_t>(x)]) {
        const uint8_t* p = in + static_cast<size_t>(t.index) * 4;
        for (int k = 0; k < 4; ++k) acc[k] += t.weight * p[k];
      }
      std::copy(acc, acc + 4, o + static_cast<size_t>(x) * 4);
    }
  }
  std::vector<uint8_t> out(static_cast<size_t>(dst_h) * dst_w * 4);
  for (int32_t y = 0; y < dst_h; ++y) {
    uint8_t* o = out.data() + static_cast<size_t>(y) * dst_w * 4;
    for (size_t i = 0; i < static_cast<size_t>(dst_w) * 4; ++i) {
      float acc = 0;
      for (const Tap& t : yt[static_cast<size_t>(y)]) {
        acc += t.weight * rows[static_cast<size_t>(t.index) * dst_w * 4 + i];
      }
      o[i] = static_cast<uint8_t>(std::clamp(std::lround(acc), 0L, 255L));
    }
  }
  return out;
}

int32_t image_frame_count(const uint8_t* bytes, size_t size) {
  open_bytes(bytes, size);
  return 1;
}

void image_frame_size(const uint8_t* bytes, size_t size, int32_t index, int32_t& width,
                      int32_t& height) {
  const Header h = open_frame(bytes, size, index);
  width = h.width;
  height = h.height;
}

std::vector<uint8_t> image_frame_rgba(const uint8_t* bytes, size_t size, int32_t index,
                                      int32_t& width, int32_t& height) {
  const Header h = open_frame(bytes, size, index);
  if (width <= 0 || height <= 0) {
    width = h.width;
    height = h.height;
  }
  std::vector<uint8_t> rgba = decode_frame(bytes, size, h);
  if (width == h.width && height == h.height) return rgba;
  try {
    return resample_rgba(rgba.data(), h.width, h.height, width, height);
  } catch (const std::bad_alloc&) {
    fail("WIC: scale failed");
  }
}

}  // namespace quon
