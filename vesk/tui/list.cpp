// Drawing of lists.
#include "vesk/tui/list.h"

#include "vesk/tui/measure.h"

namespace vesk::tui {

// Draws the items that fit, starting at an index worked out from the selection and the height, so
// no scroll position is kept between frames. With height 5 and item 7 selected, the first is 3 and
// item 7 takes the last row.
std::size_t List::first_visible(std::size_t height) const {
  if (!selected || height == 0 || *selected < height) return 0;
  return *selected - height + 1;
}

void List::render(Rect area, Buffer& buf) const {
  area = area.intersection(buf.area());
  if (area.empty()) return;
  buf.set_style(area, style);
  Rect inner = area;
  if (block) {
    block->render(area, buf);
    inner = block->inner(area);
  }
  if (inner.empty()) return;
  const std::size_t symbol_w = display_width(highlight_symbol);
  // Counted in columns, not bytes, so the text of all rows starts in the same column.
  const std::string blanks(symbol_w, ' ');
  for (std::size_t row = 0, i = first_visible(inner.height); row < inner.height && i < items.size();
       ++row, ++i) {
    const std::uint16_t y = std::uint16_t(inner.y + row);
    const bool is_selected = selected && *selected == i;
    Rect line_area{inner.x, y, inner.width, 1};
    buf.set_style(line_area, items[i].style);
    std::uint16_t x = inner.x;
    if (symbol_w > 0)
      x = buf.set_string(x, y, is_selected ? highlight_symbol : blanks, items[i].style,
                         inner.width);
    std::size_t used = std::size_t(x - inner.x);
    if (used < inner.width) buf.set_line(x, y, items[i].line, inner.width - used);
    // Comes last so that it lies over the item's own style.
    if (is_selected) buf.set_style(line_area, highlight_style);
  }
}

}  // namespace vesk::tui
