// Drawing of the block's borders and title.
#include "vesk/tui/block.h"

namespace vesk::tui {

// Works out the room a box leaves for its content and draws the box itself. inner moves the origin
// for Left and Top but only shrinks for Right and Bottom; each step checks the size first, so a
// one-column area with both side borders ends at width 0 instead of wrapping. render paints in
// layers, each over the last: fill style, straight sides, corners, then title.
Rect Block::inner(Rect area) const {
  Rect r = area;
  if (has(borders, Borders::Left) && r.width > 0) {
    ++r.x;
    --r.width;
  }
  if (has(borders, Borders::Top) && r.height > 0) {
    ++r.y;
    --r.height;
  }
  if (has(borders, Borders::Right) && r.width > 0) --r.width;
  if (has(borders, Borders::Bottom) && r.height > 0) --r.height;
  return r;
}

void Block::render(Rect area, Buffer& buf) const {
  area = area.intersection(buf.area());
  // An empty area must stop here, since right() - 1 and bottom() - 1 below need at least one
  // column and one row.
  if (area.empty()) return;
  buf.set_style(area, style);
  const bool rounded = border_type == BorderType::Rounded;
  const char* h = "─";
  const char* v = "│";
  const char* tl = rounded ? "╭" : "┌";
  const char* tr = rounded ? "╮" : "┐";
  const char* bl = rounded ? "╰" : "└";
  const char* br = rounded ? "╯" : "┘";
  const std::uint16_t x0 = area.left(), x1 = std::uint16_t(area.right() - 1);
  const std::uint16_t y0 = area.top(), y1 = std::uint16_t(area.bottom() - 1);
  auto put = [&](std::uint16_t x, std::uint16_t y, const char* s) {
    buf.set_symbol(x, y, s, 1, border_style);
  };
  if (has(borders, Borders::Top))
    for (std::uint16_t x = x0; x <= x1; ++x) put(x, y0, h);
  if (has(borders, Borders::Bottom))
    for (std::uint16_t x = x0; x <= x1; ++x) put(x, y1, h);
  if (has(borders, Borders::Left))
    for (std::uint16_t y = y0; y <= y1; ++y) put(x0, y, v);
  if (has(borders, Borders::Right))
    for (std::uint16_t y = y0; y <= y1; ++y) put(x1, y, v);
  if (has(borders, Borders::Top | Borders::Left) && has(borders, Borders::Top) &&
      has(borders, Borders::Left))
    put(x0, y0, tl);
  if (has(borders, Borders::Top) && has(borders, Borders::Right)) put(x1, y0, tr);
  if (has(borders, Borders::Bottom) && has(borders, Borders::Left)) put(x0, y1, bl);
  if (has(borders, Borders::Bottom) && has(borders, Borders::Right)) put(x1, y1, br);
  if (title) {
    // At x 5, width 10 and both side borders, the title starts at column 6 with 8 columns of room.
    std::uint16_t tx = x0;
    std::uint16_t room = area.width;
    if (has(borders, Borders::Left)) {
      ++tx;
      --room;
    }
    if (has(borders, Borders::Right) && room > 0) --room;
    Line t = *title;
    // The title's own style goes over title_style, so title_style only fills what the title leaves
    // unset.
    t.style = title_style.patch(t.style);
    buf.set_line(tx, y0, t, room);
  }
}

}  // namespace vesk::tui
