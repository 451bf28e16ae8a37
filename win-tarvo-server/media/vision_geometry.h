// Image geometry of a vision model: the size an image is resized to (both sides multiples of
// the merge unit, the area within the spec's bounds), the number of prompt tokens it takes,
// and the per-pixel normalisation of resized RGBA frames into the encoder's floats.
#pragma once

#include <cstdint>
#include <vector>

#include "win-tarvo-server/media/vision_registry.h"

namespace quon {

struct VisionGrid {
  int32_t width = 0;   // resized, a multiple of the merge unit
  int32_t height = 0;
  int32_t grid_w = 0;  // patches per row / column
  int32_t grid_h = 0;
  int32_t merged_w = 0;  // prompt tokens per row / column
  int32_t merged_h = 0;
  int32_t grid_t = 1;  // temporal patches: 1 for an image
  int32_t tokens = 0;  // merged_w * merged_h * grid_t
};

// patch_size * spatial_merge_size.
int32_t vision_factor(const VisionSpec& spec);
// Multiples of `factor`, never below `factor`: nearest (halves away from zero), at or below,
// at or above.
int32_t vision_round_to(int32_t value, int32_t factor);
int32_t vision_floor_to(int32_t value, int32_t factor);
int32_t vision_ceil_to(int32_t value, int32_t factor);

// Sides of 0 or less count as 1. Images whose rounded area does not fit 32 bits (sides of
// about 46341 pixels and more) raise std::runtime_error. With `max_grid_side` set, the result
// of the pixel bounds is scaled down, keeping its aspect, until both patch sides fit it; a
// bound below one merge cell raises std::runtime_error naming it.
VisionGrid vision_grid(const VisionSpec& spec, int32_t width, int32_t height);
int32_t vision_token_count(const VisionSpec& spec, int32_t width, int32_t height);
VisionGrid video_grid(const VisionSpec& spec, int32_t width, int32_t height, int32_t frames);
int32_t video_token_count(const VisionSpec& spec, int32_t width, int32_t height, int32_t frames);

// Appends width * height * 3 floats (rows top to bottom, channels R, G, B interleaved) from
// premultiplied RGBA bytes: colour un-premultiplied, scaled to [0, 1] and normalised with the
// spec's mean and deviation. Nothing for a side of 0 or less.
void append_normalized_frame(const uint8_t* rgba, int32_t width, int32_t height,
                             const VisionSpec& spec, std::vector<float>& out);

}  // namespace quon
