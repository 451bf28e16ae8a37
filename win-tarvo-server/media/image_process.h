// Images of chat messages, given inline as data URIs, to the encoder's input: the base64
// payload decoded, the first frame decoded, resized to the spec's grid and normalised.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "win-tarvo-server/media/processed_image.h"
#include "win-tarvo-server/media/vision_registry.h"

namespace quon {

// One frame as premultiplied RGBA at its own size.
struct DecodedImage {
  int32_t width = 0;
  int32_t height = 0;
  int32_t channels = 4;
  std::vector<uint8_t> rgba;
};

// Standard-alphabet base64. Every byte outside the alphabet and "=" is dropped first (white
// space, line breaks, the URL-safe "-" and "_"); "=" stands for 0 wherever it occurs, trailing
// ones shorten the output, and one to three characters after the last group of four are
// ignored.
std::vector<uint8_t> b64_decode(std::string_view text);

// The payload of a data URI is everything after its first comma; what comes before it is not
// examined. `pixels` is float32 [1, 1, resized height, resized width, 3].
ProcessedImage process_image(const std::string& url, const VisionSpec& spec);

// Up to `max_frames` frames (0 or less: all), evenly spaced, every one resized to the grid of
// frame 0. `pixels` is float32 [1, frames, resized height, resized width, 3].
ProcessedImage process_video(const std::string& url, const VisionSpec& spec, int32_t max_frames);

// Frame 0 at its own size.
DecodedImage decode_data_uri(const std::string& url);

}  // namespace quon
