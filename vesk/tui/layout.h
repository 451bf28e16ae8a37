// Splitting a rectangle into parts along one direction.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vesk/tui/rect.h"

namespace vesk::tui {

struct Constraint {
  enum class Kind { Length, Min, Percentage };
  Kind kind;
  std::uint16_t value;

  static constexpr Constraint length(std::uint16_t n) { return {Kind::Length, n}; }
  static constexpr Constraint min(std::uint16_t n) { return {Kind::Min, n}; }
  static constexpr Constraint percentage(std::uint16_t p) { return {Kind::Percentage, p}; }
};

enum class Direction { Vertical, Horizontal };

// Parts in order, without margin or spacing. Length(n) asks for n cells, Percentage(p) for
// ⌊total × p / 100⌋, Min(n) for at least n. Room left over goes to the Min parts (shared out
// evenly, the earlier ones taking the remainder); without one it stays empty after the last
// part. When the parts do not fit, the Min parts give way first (down to nothing), then the
// others from the last one backwards.
std::vector<Rect> split(Rect area, Direction direction, std::span<const Constraint> constraints);

inline std::vector<Rect> split(Rect area, Direction direction,
                               std::initializer_list<Constraint> constraints) {
  return split(area, direction,
               std::span<const Constraint>(constraints.begin(), constraints.size()));
}

}  // namespace vesk::tui
