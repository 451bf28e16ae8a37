// Rectangles of cells.
#pragma once

#include <algorithm>
#include <cstdint>

namespace vesk::tui {

// Holds a half-open block of cells: right() and bottom() lie one past the last column and row.
// These edges are 16-bit, so position plus extent must stay within 65535.
struct Rect {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;

  // Widened first, since the product of two 16-bit values can overflow int.
  constexpr std::uint32_t area() const { return std::uint32_t(width) * height; }
  constexpr bool empty() const { return width == 0 || height == 0; }
  constexpr std::uint16_t left() const { return x; }
  constexpr std::uint16_t right() const { return std::uint16_t(x + width); }
  constexpr std::uint16_t top() const { return y; }
  constexpr std::uint16_t bottom() const { return std::uint16_t(y + height); }

  constexpr Rect intersection(const Rect& o) const {
    int x1 = std::max(x, o.x), y1 = std::max(y, o.y);
    int x2 = std::min(right(), o.right()), y2 = std::min(bottom(), o.bottom());
    // Rectangles that only touch, such as columns 0-4 and 5-9, give an empty result.
    if (x2 <= x1 || y2 <= y1) return Rect{std::uint16_t(x1), std::uint16_t(y1), 0, 0};
    return Rect{std::uint16_t(x1), std::uint16_t(y1), std::uint16_t(x2 - x1),
                std::uint16_t(y2 - y1)};
  }
  friend constexpr bool operator==(const Rect&, const Rect&) = default;
};

}  // namespace vesk::tui
