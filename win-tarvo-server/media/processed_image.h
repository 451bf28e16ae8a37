// One decoded and normalised image of a chat request, as the vision encoder consumes it.
#pragma once

#include <cstdint>
#include <vector>

#include "tensor/tensor.h"

namespace quon {

struct ProcessedImage {
  ::tensor::array pixels{0.0f};  // float32 pixel array
  int32_t width = 0;             // as decoded
  int32_t height = 0;
  int32_t resized_width = 0;  // after resizing to the encoder's grid
  int32_t resized_height = 0;
  int32_t frames = 1;
};

// The images of one chat request, in the order of the messages and of the parts within each,
// with the number of image-pad markers written into the prompt for each.
struct VisionForwardData {
  std::vector<ProcessedImage> images;
  std::vector<int32_t> token_counts;
};

}  // namespace quon
