// Blanks an area (default colours, no modifiers), so that an overlay hides what lies below it.
#pragma once

#include "vesk/tui/buffer.h"

namespace vesk::tui {

struct Clear {
  void render(Rect area, Buffer& buf) const {
    Rect r = area.intersection(buf.area());
    for (std::uint16_t y = r.top(); y < r.bottom(); ++y)
      for (std::uint16_t x = r.left(); x < r.right(); ++x) buf.at(x, y).reset();
  }
};

}  // namespace vesk::tui
