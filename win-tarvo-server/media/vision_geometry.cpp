// Vision geometry and pixel normalisation.
#include "win-tarvo-server/media/vision_geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace quon {
namespace {

// Picks the size an image is resized to, derives patch and token counts from it, and normalises
// the resized pixels. Sides are rounded to whole merge units first, then passed through the upper
// area bound, the lower area bound and the position table limit, each step working on the result
// of the one before. The rounding helpers share this function, which lifts results below one unit
// to one unit. Video sizes reuse the image grid and add only the temporal count.
int32_t at_least(double multiples, int32_t factor) {
  const int64_t v = static_cast<int64_t>(multiples) * factor;
  return v < factor ? factor : static_cast<int32_t>(v);
}

// Products of sides are formed in 64 bits and refused when they would not fit the 32-bit
// arithmetic the sizes are defined in.
int32_t area_of(int32_t w, int32_t h) {
  const int64_t a = static_cast<int64_t>(w) * h;
  if (a > std::numeric_limits<int32_t>::max()) {
    throw std::runtime_error("vision_grid: image of " + std::to_string(w) + " x " +
                             std::to_string(h) + " pixels is too large");
  }
  return static_cast<int32_t>(a);
}

}  // namespace

int32_t vision_factor(const VisionSpec& spec) {
  return spec.patch_size * spec.spatial_merge_size;
}

int32_t vision_round_to(int32_t value, int32_t factor) {
  // 70 / 28 is 2.5, which std::round takes to 3, giving 84.
  return at_least(std::round(static_cast<double>(value) / factor), factor);
}

int32_t vision_floor_to(int32_t value, int32_t factor) {
  return at_least(std::floor(static_cast<double>(value) / factor), factor);
}

int32_t vision_ceil_to(int32_t value, int32_t factor) {
  return at_least(std::ceil(static_cast<double>(value) / factor), factor);
}

VisionGrid vision_grid(const VisionSpec& spec, int32_t width, int32_t height) {
  const int32_t f = vision_factor(spec);
  int32_t w = vision_round_to(std::max(width, 1), f);
  int32_t h = vision_round_to(std::max(height, 1), f);
  if (spec.max_pixels > 0 && area_of(w, h) > spec.max_pixels) {
    // beta is a ratio of sides, hence the root: an area four times the bound halves both sides.
    // Rounding down keeps the area from climbing over the bound again while both sides stay at
    // least one unit.
    const double beta = std::sqrt(static_cast<double>(area_of(w, h)) / spec.max_pixels);
    w = vision_floor_to(static_cast<int32_t>(std::floor(w / beta)), f);
    h = vision_floor_to(static_cast<int32_t>(std::floor(h / beta)), f);
  }
  // Rounding up mirrors the step above. A 10 x 10 image is first lifted to 28 x 28; with
  // min_pixels 3136, beta is 2 and the result 56 x 56.
  if (spec.min_pixels > 0 && area_of(w, h) < spec.min_pixels) {
    const double beta = std::sqrt(static_cast<double>(spec.min_pixels) / area_of(w, h));
    w = vision_ceil_to(static_cast<int32_t>(std::ceil(w * beta)), f);
    h = vision_ceil_to(static_cast<int32_t>(std::ceil(h * beta)), f);
  }
  if (spec.max_grid_side > 0) {
    // The largest side, a multiple of the merge unit, whose patches the position table holds.
    const int32_t limit = spec.max_grid_side / spec.spatial_merge_size * f;
    // The division by the merge size drops odd patches: a table side of 9 with merge size 2 and
    // factor 28 gives 112, and a side of 1 gives 0 and ends here.
    if (limit < f) {
      throw std::runtime_error(
          "the model's vision position table holds " + std::to_string(spec.max_grid_side) + " x " +
          std::to_string(spec.max_grid_side) + " patches, fewer than its smallest image grid of " +
          std::to_string(spec.spatial_merge_size) + " x " +
          std::to_string(spec.spatial_merge_size));
    }
    // The longer side becomes the limit, the other keeps the aspect: the nearest whole number
    // of merge units, at least one.
    auto scaled = [&](int32_t side, int32_t longer) {
      // For 644 x 476 and a limit of 112, 476 * 112 / (644 * 28) is about 2.96, so the shorter
      // side becomes 3 units, or 84.
      return at_least(
          std::round(static_cast<double>(side) * limit / (static_cast<double>(longer) * f)), f);
    };
    // The shorter side is computed before the longer one is overwritten, since it needs the old
    // value. This step runs last, so the result may fall below min_pixels.
    if (w >= h && w > limit) {
      h = scaled(h, w);
      w = limit;
    } else if (h > w && h > limit) {
      w = scaled(w, h);
      h = limit;
    }
  }
  // Called only for its exception: with both pixel bounds unset, nothing above has checked the
  // area.
  area_of(w, h);
  VisionGrid g;
  g.width = w;
  g.height = h;
  g.grid_w = w / spec.patch_size;
  g.grid_h = h / spec.patch_size;
  g.merged_w = g.grid_w / spec.spatial_merge_size;
  g.merged_h = g.grid_h / spec.spatial_merge_size;
  g.grid_t = 1;
  g.tokens = g.merged_w * g.merged_h;
  return g;
}

int32_t vision_token_count(const VisionSpec& spec, int32_t width, int32_t height) {
  return vision_grid(spec, width, height).tokens;
}

VisionGrid video_grid(const VisionSpec& spec, int32_t width, int32_t height, int32_t frames) {
  VisionGrid g = vision_grid(spec, width, height);
  const int32_t tp = spec.temporal_patch_size > 0 ? spec.temporal_patch_size : 1;
  // Rounds up, so a partly filled temporal patch counts: 5 frames in pairs give 3, and 0 frames
  // give 0.
  g.grid_t = (frames + tp - 1) / tp;
  g.tokens = g.merged_w * g.merged_h * g.grid_t;
  return g;
}

int32_t video_token_count(const VisionSpec& spec, int32_t width, int32_t height, int32_t frames) {
  return video_grid(spec, width, height, frames).tokens;
}

void append_normalized_frame(const uint8_t* rgba, int32_t width, int32_t height,
                             const VisionSpec& spec, std::vector<float>& out) {
  if (width <= 0 || height <= 0) return;
  const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* px = rgba + i * 4;
    // The floor avoids 0 / 0 for transparent pixels, whose zero colour then stays 0. At alpha 128,
    // a stored 128 comes back as 1.0.
    const float a = std::max(1e-6f, static_cast<float>(px[3]) / 255.0f);
    for (int k = 0; k < 3; ++k) {
      out.push_back(((static_cast<float>(px[k]) / 255.0f) / a - spec.image_mean[k]) /
                    spec.image_std[k]);
    }
  }
}

}  // namespace quon
