// Data-URI images to processed images.
#include "win-tarvo-server/media/image_process.h"

#include <memory>
#include <stdexcept>

#include "win-tarvo-server/media/image_codec.h"
#include "win-tarvo-server/media/vision_geometry.h"

namespace quon {
namespace {

// 0-63 for the alphabet, 64 for "=", 255 for everything else.
constexpr uint8_t kPadCode = 64;
constexpr uint8_t kSkip = 255;

uint8_t b64_code(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<uint8_t>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<uint8_t>(c - 'a' + 26);
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0' + 52);
  if (c == '+') return 62;
  if (c == '/') return 63;
  if (c == '=') return kPadCode;
  return kSkip;
}

// The payload of `url`, decoded; `op` names the operation in the two messages.
std::vector<uint8_t> payload_bytes(const std::string& url, const char* op) {
  // A comma that ends the string counts as no comma, so "data:image/png;base64," raises the same
  // text as a string without one. This also keeps the substr below from ever being empty.
  const size_t comma = url.find(',');
  if (comma == std::string::npos || comma + 1 == url.size()) {
    throw std::runtime_error(std::string(op) + ": no comma in data URI");
  }
  std::vector<uint8_t> bytes = b64_decode(std::string_view(url).substr(comma + 1));
  // Reached when the payload has characters but they do not make a single byte, such as "!!!!"
  // (all dropped) or "QUJ" (less than one group of four).
  if (bytes.empty()) throw std::runtime_error(std::string(op) + ": base64 decode empty");
  return bytes;
}

// Moves the floats into the array without copying them.
::tensor::array float_array(std::vector<float> data, ::tensor::Shape shape) {
  // The vector goes to the heap because the array only gets a pointer into its buffer. The deleter
  // below ignores its argument and frees the whole vector, so the buffer must not be released
  // anywhere else.
  auto* owned = new std::vector<float>(std::move(data));
  return ::tensor::array(
      owned->data(), std::move(shape), ::tensor::float32,
      [owned](void*) { delete owned; });
}

}  // namespace

std::vector<uint8_t> b64_decode(std::string_view text) {
  std::vector<uint8_t> codes;
  codes.reserve(text.size());
  for (unsigned char c : text) {
    const uint8_t code = b64_code(c);
    if (code != kSkip) codes.push_back(code);
  }
  const size_t n = codes.size();
  // The padding test below reads codes[n - 2], so at least two codes are needed.
  if (n < 2) return {};
  // Counts whole groups only, at three bytes each, less one for each of up to two final "=".
  // "TWE=" has 4 codes and one "=", so 3 - 1 = 2 bytes.
  int64_t length = static_cast<int64_t>(n / 4) * 3;
  if (codes[n - 1] == kPadCode) {
    --length;
    if (codes[n - 2] == kPadCode) --length;
  }
  // The length is signed because "T=" gives 0 - 1 = -1, which must end here and not reach reserve
  // as a huge size.
  if (length <= 0) return {};
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(length));
  for (size_t g = 0; g + 4 <= n; g += 4) {
    uint32_t v = 0;
    // Four 6-bit codes fill 24 bits, first code highest; "=" must be turned into 0 because its
    // code, 64, would spill into the bits of its neighbour.
    for (size_t k = 0; k < 4; ++k) v = (v << 6) | (codes[g + k] == kPadCode ? 0u : codes[g + k]);
    for (int shift = 16; shift >= 0; shift -= 8) {
      // The length check drops the filler bytes of a padded last group: "TWE=" unpacks to 'M', 'a'
      // and 0, and the 0 is left out.
      if (static_cast<int64_t>(out.size()) < length) out.push_back(static_cast<uint8_t>(v >> shift));
    }
  }
  return out;
}

ProcessedImage process_image(const std::string& url, const VisionSpec& spec) {
  const std::vector<uint8_t> bytes = payload_bytes(url, "process_image");
  int32_t width = 0;
  int32_t height = 0;
  image_frame_size(bytes.data(), bytes.size(), 0, width, height);
  // Refused by its own size before the geometry rounds it.
  check_decodable_area(width, height);
  const VisionGrid grid = vision_grid(spec, width, height);
  // Copies, because image_frame_rgba takes both sizes by reference and may write to them.
  int32_t rw = grid.width;
  int32_t rh = grid.height;
  const std::vector<uint8_t> rgba = image_frame_rgba(bytes.data(), bytes.size(), 0, rw, rh);
  std::vector<float> floats;
  floats.reserve(static_cast<size_t>(rw) * static_cast<size_t>(rh) * 3);
  append_normalized_frame(rgba.data(), rw, rh, spec, floats);
  ProcessedImage out;
  out.pixels = float_array(std::move(floats), {1, 1, rh, rw, 3});
  out.width = width;
  out.height = height;
  out.resized_width = rw;
  out.resized_height = rh;
  out.frames = 1;
  return out;
}

ProcessedImage process_video(const std::string& url, const VisionSpec& spec, int32_t max_frames) {
  const std::vector<uint8_t> bytes = payload_bytes(url, "process_video");
  const int32_t count = image_frame_count(bytes.data(), bytes.size());
  if (count < 1) throw std::runtime_error("process_video: no frames");
  int32_t n = count;
  int32_t step = 1;
  if (max_frames > 0 && max_frames < count) {
    n = max_frames;
    // Rounded down, so the last index (n - 1) * step stays below count. With 10 frames and a
    // maximum of 4 the step is 2 and frames 0, 2, 4 and 6 are taken; the rest of the tail is left
    // out.
    step = count / max_frames;
  }
  int32_t width = 0;
  int32_t height = 0;
  image_frame_size(bytes.data(), bytes.size(), 0, width, height);
  // Refused by its own size before the geometry rounds it.
  check_decodable_area(width, height);
  const VisionGrid grid = vision_grid(spec, width, height);
  // The cast comes first so that the whole product is computed in size_t and not in 32 bits.
  const size_t frame_floats = static_cast<size_t>(grid.width) * grid.height * 3;
  std::vector<float> floats;
  floats.reserve(frame_floats * static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    // Set again for every frame, since the call may change them; asking for the same grid each
    // time keeps all frames one size, even where a GIF frame's own rectangle is smaller than frame
    // 0.
    int32_t rw = grid.width;
    int32_t rh = grid.height;
    const std::vector<uint8_t> rgba = image_frame_rgba(bytes.data(), bytes.size(), i * step, rw, rh);
    append_normalized_frame(rgba.data(), rw, rh, spec, floats);
  }
  const int32_t frames = static_cast<int32_t>(floats.size() / frame_floats);
  ProcessedImage out;
  out.pixels = float_array(std::move(floats), {1, frames, grid.height, grid.width, 3});
  out.width = width;
  out.height = height;
  out.resized_width = grid.width;
  out.resized_height = grid.height;
  out.frames = frames;
  return out;
}

DecodedImage decode_data_uri(const std::string& url) {
  const std::vector<uint8_t> bytes = payload_bytes(url, "decode_data_uri");
  DecodedImage out;
  // Both sizes start at 0 in DecodedImage, which asks for the frame's own size and has it stored
  // into them.
  out.rgba = image_frame_rgba(bytes.data(), bytes.size(), 0, out.width, out.height);
  out.channels = 4;
  return out;
}

}  // namespace quon
