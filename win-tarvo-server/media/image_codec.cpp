// The imaging layer over libpng's simplified reader, libjpeg, libgif and libwebp's demuxer.
#include "win-tarvo-server/media/image_codec.h"

#include <gif_lib.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>
// jpeglib.h needs FILE and size_t declared first.
#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

namespace quon {
namespace {

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

enum class Format { png, jpeg, gif, webp };

struct Header {
  Format format;
  int32_t width;  // as the frame is viewed (a JPEG's EXIF orientation applied)
  int32_t height;
  int orientation = 1;
};

// --- JPEG: libjpeg reports errors through a callback that must not return; it jumps back to
// the setjmp of the function that drives the decoder. That function holds only plain C data,
// so the jump skips no destructor.

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  // libjpeg pads a scan whose data ends early with grey and only warns; such an image is cut.
  bool data_ended = false;
};

void jpeg_on_error(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1);
}

// Warnings and traces are not printed (the layer writes no log lines); the one warning that
// means the image is cut is remembered.
void jpeg_on_message(j_common_ptr cinfo, int level) {
  if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) {
    reinterpret_cast<JpegError*>(cinfo->err)->data_ended = true;
  }
}

// The EXIF Orientation (1 to 8) of the APP1 markers the decoder kept; 1 when there is none.
int exif_orientation(jpeg_saved_marker_ptr marker) {
  constexpr size_t kExifHead = 6;  // "Exif\0\0"
  for (; marker != nullptr; marker = marker->next) {
    if (marker->marker != JPEG_APP0 + 1 || marker->data_length < kExifHead + 8 ||
        std::memcmp(marker->data, "Exif\0\0", kExifHead) != 0) {
      continue;
    }
    const uint8_t* tiff = marker->data + kExifHead;
    const size_t n = marker->data_length - kExifHead;
    const bool little = tiff[0] == 'I' && tiff[1] == 'I';
    if (!little && !(tiff[0] == 'M' && tiff[1] == 'M')) continue;
    auto u16 = [&](size_t at) -> uint32_t {
      return little ? tiff[at] | tiff[at + 1] << 8 : tiff[at] << 8 | tiff[at + 1];
    };
    auto u32 = [&](size_t at) -> uint32_t {
      return little ? u16(at) | u16(at + 2) << 16 : u16(at) << 16 | u16(at + 2);
    };
    if (u16(2) != 42) continue;
    const size_t ifd = u32(4);
    if (ifd > n - 2) continue;
    const size_t entries = u16(ifd);
    for (size_t i = 0; i < entries && ifd + 2 + 12 * (i + 1) <= n; ++i) {
      const size_t e = ifd + 2 + 12 * i;
      constexpr uint32_t kOrientation = 0x0112;
      constexpr uint32_t kShort = 3;
      if (u16(e) != kOrientation) continue;
      const uint32_t v = u16(e + 2) == kShort ? u16(e + 8) : 0;
      return v >= 1 && v <= 8 ? static_cast<int>(v) : 1;
    }
  }
  return 1;
}

struct JpegInfo {
  int32_t width = 0;  // as stored
  int32_t height = 0;
  int orientation = 1;
};

// Four-channel CMYK as Adobe stores it (every value inverted) to opaque RGB, in place: each
// colour is (255 - C) x (255 - K) / 255, rounded.
void adobe_cmyk_to_rgba(uint8_t* px, size_t pixels) {
  auto mul255 = [](unsigned a, unsigned b) {
    const unsigned t = a * b + 128;
    return static_cast<uint8_t>(((t >> 8) + t) >> 8);
  };
  for (size_t i = 0; i < pixels; ++i, px += 4) {
    const unsigned k = px[3];
    for (int c = 0; c < 3; ++c) px[c] = mul255(px[c], k);
    px[3] = 255;
  }
}

// Reads the header into `info` and, when `out` is given, the pixels as stored (info's size x 4
// bytes, alpha 255), which must be `out_size` bytes. False when libjpeg fails, the sizes differ
// or the data ends before the last scan line.
bool jpeg_read(const uint8_t* bytes, size_t size, JpegInfo& info, uint8_t* out = nullptr,
               size_t out_size = 0) {
  jpeg_decompress_struct cinfo;
  JpegError err;
  std::memset(&cinfo, 0, sizeof cinfo);
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_on_error;
  err.mgr.emit_message = jpeg_on_message;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, bytes, static_cast<unsigned long>(size));
  jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
  jpeg_read_header(&cinfo, TRUE);
  info.width = static_cast<int32_t>(cinfo.image_width);
  info.height = static_cast<int32_t>(cinfo.image_height);
  info.orientation = exif_orientation(cinfo.marker_list);
  if (out == nullptr) {
    jpeg_destroy_decompress(&cinfo);
    return info.width > 0 && info.height > 0;
  }
  // libjpeg makes RGB from grey and YCbCr only; CMYK and YCCK come out as CMYK.
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_start_decompress(&cinfo);
  if (static_cast<int32_t>(cinfo.output_width) != info.width ||
      static_cast<int32_t>(cinfo.output_height) != info.height || cinfo.output_components != 4 ||
      static_cast<uint64_t>(info.width) * static_cast<uint64_t>(info.height) * 4 != out_size) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  while (cinfo.output_scanline < cinfo.output_height && !err.data_ended) {
    JSAMPROW row = out + static_cast<size_t>(cinfo.output_scanline) * info.width * 4;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  const bool whole = !err.data_ended;
  if (whole) jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  if (whole && cmyk) {
    adobe_cmyk_to_rgba(out, static_cast<size_t>(info.width) * static_cast<size_t>(info.height));
  }
  return whole;
}

// The frame as the EXIF orientation says it is viewed: `rgba` is w x h as stored. Orientations
// 5 to 8 read the stored picture transposed (their sides swap); then its columns, its rows or
// both are read backwards.
std::vector<uint8_t> oriented(const std::vector<uint8_t>& rgba, int32_t w, int32_t h,
                              int orientation) {
  const bool transpose = orientation >= 5;
  const bool flip_x = orientation == 2 || orientation == 3 || orientation == 7 || orientation == 8;
  const bool flip_y = orientation == 3 || orientation == 4 || orientation == 6 || orientation == 7;
  const int32_t ow = transpose ? h : w;
  const int32_t oh = transpose ? w : h;
  std::vector<uint8_t> out(rgba.size());
  for (int32_t y = 0; y < oh; ++y) {
    for (int32_t x = 0; x < ow; ++x) {
      const int32_t u = transpose ? y : x;
      const int32_t v = transpose ? x : y;
      const int32_t sx = flip_x ? w - 1 - u : u;
      const int32_t sy = flip_y ? h - 1 - v : v;
      std::memcpy(out.data() + (static_cast<size_t>(y) * ow + x) * 4,
                  rgba.data() + (static_cast<size_t>(sy) * w + sx) * 4, 4);
    }
  }
  return out;
}

// A few kilobytes of compressed data can declare an image of billions of pixels; images are
// decoded at their own size before resizing, so such a header must not reach the allocation.
// 8192 x 8192 is far above what any vision grid keeps. Every frame is held to it.
constexpr uint64_t kMaxDecodedPixels = uint64_t{1} << 26;

std::vector<uint8_t> zeroed(int32_t width, int32_t height) {
  std::vector<uint8_t> rgba;
  try {
    rgba.assign(static_cast<size_t>(width) * static_cast<size_t>(height) * 4, 0);
  } catch (const std::bad_alloc&) {
    fail("WIC: pixel conversion failed");
  }
  return rgba;
}

// Straight alpha to premultiplied, rounding to nearest.
void premultiply(std::vector<uint8_t>& rgba) {
  for (size_t i = 0; i + 3 < rgba.size(); i += 4) {
    const unsigned a = rgba[i + 3];
    if (a == 255) continue;
    for (size_t k = 0; k < 3; ++k) {
      rgba[i + k] = static_cast<uint8_t>((rgba[i + k] * a + 127) / 255);
    }
  }
}

// --- GIF: frames are read record by record, so each frame's size is known, and checked,
// before its pixels are decoded. Frames come as stored (their own rectangle), not composited.

struct GifSource {
  const uint8_t* bytes;
  size_t size;
  size_t pos;
};

int gif_read(GifFileType* gif, GifByteType* out, int n) {
  auto* src = static_cast<GifSource*>(gif->UserData);
  const size_t k = std::min(static_cast<size_t>(n < 0 ? 0 : n), src->size - src->pos);
  std::memcpy(out, src->bytes + src->pos, k);
  src->pos += k;
  return static_cast<int>(k);
}

struct GifFile {
  GifSource src;
  GifFileType* gif = nullptr;
  GifFile(const uint8_t* bytes, size_t size) : src{bytes, size, 0} {
    int err = 0;
    gif = DGifOpen(&src, gif_read, &err);
  }
  ~GifFile() {
    if (gif) DGifCloseFile(gif, nullptr);
  }
  GifFile(const GifFile&) = delete;
  GifFile& operator=(const GifFile&) = delete;
};

enum class GifWant { count, size, pixels };

struct GifScan {
  int32_t frames = 0;  // frames seen before stopping
  bool found = false;
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> rgba;
};

// Walks the records up to frame `index` (or all of them when counting). A stream that breaks
// off after at least one whole frame still counts the frames before the break.
GifScan gif_scan(const uint8_t* bytes, size_t size, int32_t index, GifWant want) {
  GifFile file(bytes, size);
  if (!file.gif) fail("WIC: unsupported or corrupt image data");
  GifFileType* gif = file.gif;
  GifScan out;
  int transparent = -1;  // of the next frame, from its graphics control block
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) break;
    if (type == TERMINATE_RECORD_TYPE) break;
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) break;
      if (code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) {
          transparent = gcb.TransparentColor;
        }
      }
      while (ext != nullptr) {
        if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) return out;
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif) == GIF_ERROR) break;
    const GifImageDesc& desc = gif->Image;
    const int32_t w = desc.Width;
    const int32_t h = desc.Height;
    if (w <= 0 || h <= 0) break;
    const bool target = want != GifWant::count && out.frames == index;
    if (target) {
      out.found = true;
      out.width = w;
      out.height = h;
      if (want == GifWant::size) return out;
      check_decodable_area(w, h);
      const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
      std::vector<GifPixelType> line(static_cast<size_t>(w));
      std::vector<int32_t> order(static_cast<size_t>(h));
      if (desc.Interlace) {
        // Rows arrive in four passes: every 8th from 0, every 8th from 4, every 4th from 2,
        // every 2nd from 1.
        const int32_t start[4] = {0, 4, 2, 1};
        const int32_t step[4] = {8, 8, 4, 2};
        size_t k = 0;
        for (int p = 0; p < 4; ++p) {
          for (int32_t y = start[p]; y < h; y += step[p]) order[k++] = y;
        }
      } else {
        for (int32_t y = 0; y < h; ++y) order[static_cast<size_t>(y)] = y;
      }
      out.rgba = zeroed(w, h);
      for (int32_t r = 0; r < h; ++r) {
        if (DGifGetLine(gif, line.data(), w) == GIF_ERROR) fail("WIC: pixel conversion failed");
        uint8_t* row = out.rgba.data() + static_cast<size_t>(order[static_cast<size_t>(r)]) * w * 4;
        for (int32_t x = 0; x < w; ++x) {
          const int c = line[static_cast<size_t>(x)];
          uint8_t* px = row + static_cast<size_t>(x) * 4;
          if (c == transparent) continue;  // premultiplied transparent: all zero
          if (map != nullptr && c < map->ColorCount) {
            px[0] = map->Colors[c].Red;
            px[1] = map->Colors[c].Green;
            px[2] = map->Colors[c].Blue;
          }
          px[3] = 255;
        }
      }
      return out;
    }
    // Skip this frame's compressed data.
    int code_size = 0;
    GifByteType* block = nullptr;
    if (DGifGetCode(gif, &code_size, &block) == GIF_ERROR) break;
    bool broken = false;
    while (block != nullptr) {
      if (DGifGetCodeNext(gif, &block) == GIF_ERROR) {
        broken = true;
        break;
      }
    }
    if (broken) break;
    ++out.frames;
    transparent = -1;
  }
  return out;
}

// --- WebP: the demuxer addresses the frames of an animation (a still image is one frame);
// each frame's bitstream is decoded on its own at its own size, without compositing.

struct WebpDemux {
  WebPDemuxer* demux = nullptr;
  WebpDemux(const uint8_t* bytes, size_t size) {
    WebPData data{bytes, size};
    demux = WebPDemux(&data);
  }
  ~WebpDemux() {
    if (demux) WebPDemuxDelete(demux);
  }
  WebpDemux(const WebpDemux&) = delete;
  WebpDemux& operator=(const WebpDemux&) = delete;
};

struct WebpFrame {
  WebPIterator iter;
  bool ok = false;
  WebpFrame(WebPDemuxer* demux, int32_t index) {
    std::memset(&iter, 0, sizeof iter);
    ok = index >= 0 && WebPDemuxGetFrame(demux, index + 1, &iter) != 0;
  }
  ~WebpFrame() {
    if (ok) WebPDemuxReleaseIterator(&iter);
  }
  WebpFrame(const WebpFrame&) = delete;
  WebpFrame& operator=(const WebpFrame&) = delete;
};

// --- Opening: the format from the bytes' signature, the size of a frame from its header.

Format detect(const uint8_t* bytes, size_t size) {
  if (size > std::numeric_limits<uint32_t>::max()) fail("WIC: cannot wrap image bytes");
  if (size >= 8 && png_sig_cmp(bytes, 0, 8) == 0) return Format::png;
  if (size >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) return Format::jpeg;
  if (size >= 6 && (std::memcmp(bytes, "GIF87a", 6) == 0 || std::memcmp(bytes, "GIF89a", 6) == 0)) {
    return Format::gif;
  }
  if (size >= 12 && std::memcmp(bytes, "RIFF", 4) == 0 && std::memcmp(bytes + 8, "WEBP", 4) == 0) {
    return Format::webp;
  }
  fail("WIC: unsupported or corrupt image data");
}

// Frame 0's header of a single-frame format.
Header single_header(const uint8_t* bytes, size_t size, Format format) {
  Header h{format, 0, 0};
  if (format == Format::png) {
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
  JpegInfo info;
  if (!jpeg_read(bytes, size, info)) fail("WIC: unsupported or corrupt image data");
  const bool swap = info.orientation >= 5;
  h.width = swap ? info.height : info.width;
  h.height = swap ? info.width : info.height;
  h.orientation = info.orientation;
  return h;
}

int32_t frame_count(const uint8_t* bytes, size_t size) {
  const Format format = detect(bytes, size);
  switch (format) {
    case Format::png:
    case Format::jpeg:
      single_header(bytes, size, format);
      return 1;
    case Format::gif:
      return gif_scan(bytes, size, -1, GifWant::count).frames;
    case Format::webp: {
      WebpDemux d(bytes, size);
      if (!d.demux) fail("WIC: unsupported or corrupt image data");
      return static_cast<int32_t>(WebPDemuxGetI(d.demux, WEBP_FF_FRAME_COUNT));
    }
  }
  return 0;
}

Header frame_header(const uint8_t* bytes, size_t size, int32_t index) {
  const Format format = detect(bytes, size);
  if (format == Format::png || format == Format::jpeg) {
    Header h = single_header(bytes, size, format);
    if (index != 0) fail("WIC: no such frame");
    return h;
  }
  if (format == Format::gif) {
    const GifScan scan = gif_scan(bytes, size, index, GifWant::size);
    if (!scan.found) {
      if (index == 0) fail("WIC: unsupported or corrupt image data");
      fail("WIC: no such frame");
    }
    return Header{format, scan.width, scan.height};
  }
  WebpDemux d(bytes, size);
  if (!d.demux) fail("WIC: unsupported or corrupt image data");
  WebpFrame f(d.demux, index);
  if (!f.ok) fail("WIC: no such frame");
  if (f.iter.width <= 0 || f.iter.height <= 0) fail("WIC: unsupported or corrupt image data");
  return Header{format, f.iter.width, f.iter.height};
}

// Frame `index` at its own size (h, from frame_header), premultiplied.
std::vector<uint8_t> decode_frame(const uint8_t* bytes, size_t size, int32_t index,
                                  const Header& h) {
  check_decodable_area(h.width, h.height);
  if (h.format == Format::gif) {
    GifScan scan = gif_scan(bytes, size, index, GifWant::pixels);
    if (!scan.found) fail("WIC: no such frame");
    return std::move(scan.rgba);
  }
  std::vector<uint8_t> rgba = zeroed(h.width, h.height);
  const size_t n = rgba.size();
  if (h.format == Format::webp) {
    WebpDemux d(bytes, size);
    if (!d.demux) fail("WIC: unsupported or corrupt image data");
    WebpFrame f(d.demux, index);
    if (!f.ok) fail("WIC: no such frame");
    const int stride = h.width * 4;
    if (f.iter.width != h.width || f.iter.height != h.height ||
        WebPDecodeRGBAInto(f.iter.fragment.bytes, f.iter.fragment.size, rgba.data(), n, stride) ==
            nullptr) {
      fail("WIC: pixel conversion failed");
    }
    premultiply(rgba);
    return rgba;
  }
  if (h.format == Format::jpeg) {
    JpegInfo info;
    if (!jpeg_read(bytes, size, info, rgba.data(), n)) fail("WIC: pixel conversion failed");
    if (info.orientation == 1) return rgba;
    return oriented(rgba, info.width, info.height, info.orientation);
  }
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, bytes, size) == 0) {
    png_image_free(&image);
    fail("WIC: pixel conversion failed");
  }
  image.format = PNG_FORMAT_RGBA;
  // A 16-bit file without gAMA or sRGB is sRGB-encoded as written by the usual array libraries,
  // like an 8-bit one; libpng would otherwise take it as linear light. A gAMA chunk still rules.
  image.flags |= PNG_IMAGE_FLAG_16BIT_sRGB;
  const bool ok = png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr) != 0;
  png_image_free(&image);
  if (!ok) fail("WIC: pixel conversion failed");
  premultiply(rgba);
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

void check_decodable_area(int32_t width, int32_t height) {
  const uint64_t pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
  if (pixels > kMaxDecodedPixels) {
    fail("image of " + std::to_string(width) + " x " + std::to_string(height) +
         " pixels is larger than the server decodes (" + std::to_string(kMaxDecodedPixels) +
         " pixels at most)");
  }
}

int32_t image_frame_count(const uint8_t* bytes, size_t size) { return frame_count(bytes, size); }

void image_frame_size(const uint8_t* bytes, size_t size, int32_t index, int32_t& width,
                      int32_t& height) {
  const Header h = frame_header(bytes, size, index);
  width = h.width;
  height = h.height;
}

std::vector<uint8_t> image_frame_rgba(const uint8_t* bytes, size_t size, int32_t index,
                                      int32_t& width, int32_t& height) {
  const Header h = frame_header(bytes, size, index);
  if (width <= 0 || height <= 0) {
    width = h.width;
    height = h.height;
  }
  std::vector<uint8_t> rgba = decode_frame(bytes, size, index, h);
  if (width == h.width && height == h.height) return rgba;
  try {
    return resample_rgba(rgba.data(), h.width, h.height, width, height);
  } catch (const std::bad_alloc&) {
    fail("WIC: scale failed");
  }
}

}  // namespace quon
