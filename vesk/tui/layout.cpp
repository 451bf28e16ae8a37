// The layout's sizing rule.
#include "vesk/tui/layout.h"

#include <algorithm>

namespace vesk::tui {

// Gives each constraint a wanted size, fits the sum to the area's extent along the direction, then
// lays the parts end to end from the area's origin. Across the direction, each part keeps the full
// extent of the area. Sizes are 64-bit while they are worked out, so sums of 16-bit values do not
// wrap.
std::vector<Rect> split(Rect area, Direction direction, std::span<const Constraint> constraints) {
  const bool vertical = direction == Direction::Vertical;
  const std::int64_t total = vertical ? area.height : area.width;
  std::vector<std::int64_t> size(constraints.size());
  std::int64_t sum = 0;
  std::size_t mins = 0;
  for (std::size_t i = 0; i < constraints.size(); ++i) {
    const Constraint& c = constraints[i];
    switch (c.kind) {
      case Constraint::Kind::Length:
        size[i] = c.value;
        break;
      case Constraint::Kind::Min:
        size[i] = c.value;
        ++mins;
        break;
      case Constraint::Kind::Percentage:
        size[i] = total * std::min<std::int64_t>(c.value, 100) / 100;
        break;
    }
    sum += size[i];
  }
  if (sum <= total) {
    std::int64_t spare = total - sum;
    if (mins > 0) {
      // A spare of 7 over three Min parts gives share 2 and extra 1, so they grow by 3, 2 and 2.
      std::int64_t share = spare / std::int64_t(mins), extra = spare % std::int64_t(mins);
      for (std::size_t i = 0; i < constraints.size(); ++i) {
        if (constraints[i].kind != Constraint::Kind::Min) continue;
        size[i] += share + (extra > 0 ? 1 : 0);
        if (extra > 0) --extra;
      }
    }
  } else {
    std::int64_t excess = sum - total;
    auto give_way = [&](bool min_parts) {
      // With total 10 and Length 6, Min 3, Length 5, the excess is 4: Min falls to 0, then the
      // last Length to 4.
      for (std::size_t k = constraints.size(); k-- > 0 && excess > 0;) {
        if ((constraints[k].kind == Constraint::Kind::Min) != min_parts) continue;
        std::int64_t cut = std::min(size[k], excess);
        size[k] -= cut;
        excess -= cut;
      }
    };
    give_way(true);
    give_way(false);
  }
  std::vector<Rect> out;
  std::int64_t pos = vertical ? area.y : area.x;
  for (std::int64_t s : size) {
    Rect r = area;
    if (vertical) {
      r.y = std::uint16_t(pos);
      r.height = std::uint16_t(s);
    } else {
      r.x = std::uint16_t(pos);
      r.width = std::uint16_t(s);
    }
    out.push_back(r);
    pos += s;
  }
  return out;
}

}  // namespace vesk::tui
