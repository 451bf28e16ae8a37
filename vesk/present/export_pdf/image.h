// Stored images turned into PDF image objects: JPEG passed through for the DCT filter, 8-bit
// greyscale, RGB and RGBA PNG unfiltered into raw samples. Anything else is not embeddable.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vesk/provider/wire.h"

namespace vesk::present::export_pdf {

struct PdfImage {
  std::vector<std::uint8_t> data;
  std::string colour_space;           // "/DeviceGray", "/DeviceRGB" or "/DeviceCMYK"
  std::optional<std::string> filter;  // "/DCTDecode" for JPEG
  std::optional<std::string> decode;  // the /Decode array of inverted CMYK JPEG data
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t bits_per_component = 8;
};

// Absent when the image is not embeddable; no reason is given.
std::optional<PdfImage> from_source(const provider::ImageSource& source);

namespace png {
std::optional<PdfImage> decode(std::span<const std::uint8_t> bytes);
}  // namespace png

namespace chunks {
struct Walk {
  std::vector<std::uint8_t> idat;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t bit_depth = 0;
  std::uint8_t colour_type = 0;
};
std::optional<Walk> walk(std::span<const std::uint8_t> bytes);
}  // namespace chunks

// The PNG row filters undone; absent when the input is too short or a row's filter is unknown.
std::optional<std::vector<std::uint8_t>> defilter(std::span<const std::uint8_t> rows,
                                                  std::uint32_t width, std::uint32_t height,
                                                  std::uint32_t bytes_per_pixel);
std::vector<std::uint8_t> strip_alpha(std::span<const std::uint8_t> pixels,
                                      std::uint32_t bytes_per_pixel);

// Inflates a zlib stream, keeping at most `limit` bytes; absent when the stream is broken
// before the limit is reached.
std::optional<std::vector<std::uint8_t>> inflate_bounded(std::span<const std::uint8_t> data,
                                                         std::size_t limit);

namespace jpeg {
struct Dims {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint8_t components = 0;
  // An Adobe APP14 segment came before the frame header: CMYK samples are stored inverted.
  bool adobe = false;
};
std::optional<Dims> dims(std::span<const std::uint8_t> bytes);
std::optional<PdfImage> decode(std::span<const std::uint8_t> bytes);
}  // namespace jpeg

}  // namespace vesk::present::export_pdf
