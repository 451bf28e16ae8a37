// Inference of bit width and group size from packed shapes.
#include "win-tarvo-server/arch/quant_shape.h"

#include <stdexcept>
#include <string>

namespace quon {
namespace {

// Derives bit width and group size by dividing the bits of a packed row by its elements, and the
// elements by the scales. With width 2048, 256 words and 32 scales, 8192 bits give 4 bits in
// groups of 64.
bool supported_bits(int64_t b) { return (b >= 1 && b <= 6) || b == 8; }
bool supported_group(int64_t g) { return g == 32 || g == 64 || g == 128; }

}  // namespace

QuantShape infer_quant_shape(int64_t width, int64_t packed, int64_t groups) {
  const int64_t bits_per_row = 32 * packed;
  if (width > 0 && packed > 0 && groups > 0 && bits_per_row % width == 0 && width % groups == 0) {
    int64_t b = bits_per_row / width;
    int64_t g = width / groups;
    if (supported_bits(b) && supported_group(g)) {
      return {static_cast<int>(b), static_cast<int>(g)};
    }
  }
  if (packed > 0 && groups > 0) {
    // The narrowest fitting width wins: for 256 words and 32 scales, 1 bit would mean groups of
    // 256 and is refused, so 2 bits with 128 is returned although 4 with 64 also fits.
    for (int b : {1, 2, 3, 4, 5, 6, 8}) {
      if (bits_per_row % b != 0) continue;
      int64_t n = bits_per_row / b;
      if (n % groups != 0) continue;
      if (supported_group(n / groups)) return {b, static_cast<int>(n / groups)};
    }
  }
  if (width <= 0 || groups <= 0) {
    throw std::invalid_argument("quantized weight shape fits no bit width: row width " +
                                std::to_string(width) + ", " + std::to_string(packed) +
                                " packed words, " + std::to_string(groups) + " scales");
  }
  return {static_cast<int>(bits_per_row / width), static_cast<int>(width / groups)};
}

}  // namespace quon
