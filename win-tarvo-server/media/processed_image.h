// One decoded and normalised image of a chat request, as the vision encoder consumes it.
#pragma once

#include <cstdint>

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

}  // namespace quon
