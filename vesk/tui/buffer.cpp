// Cell buffer operations and the diff between two frames.
#include "vesk/tui/buffer.h"

#include <algorithm>

#include "vesk/tui/measure.h"

namespace vesk::tui {

// Keeps a grid of styled cells, writes text into it and works out which cells differ from an
// earlier frame. Text flows from set_line through set_string to set_symbol, which does the bounds
// checks and keeps the two halves of wide characters paired. diff relies on that pairing: it takes
// an empty symbol as covered by the cell to its left and does not emit it.
void Cell::set_style(const Style& s) {
  if (s.fg) fg = *s.fg;
  if (s.bg) bg = *s.bg;
  if (s.underline_color) underline_color = *s.underline_color;
  // Removal comes first, so a modifier in both sub and add ends up set.
  modifier = (modifier & ~s.sub) | s.add;
}

Style Cell::style() const {
  Style s;
  s.fg = fg;
  s.bg = bg;
  s.underline_color = underline_color;
  s.add = modifier;
  return s;
}

Buffer::Buffer(Rect area) : area_(area), cells_(area.area()) {}

void Buffer::resize(Rect area) {
  area_ = area;
  cells_.assign(area.area(), Cell{});
}

void Buffer::reset() { std::fill(cells_.begin(), cells_.end(), Cell{}); }

void Buffer::set_symbol(std::uint16_t x, std::uint16_t y, std::string_view symbol, int width,
                        const Style& style) {
  if (x < area_.x || x >= area_.right() || y < area_.y || y >= area_.bottom()) return;
  // A wide character in the last column would have no cell for its right half, so it is dropped
  // whole.
  if (width == 2 && x + 1 >= area_.right()) return;
  // Overwriting half of a wide character leaves the other half blank.
  Cell& c = at(x, y);
  if (c.continuation() && x > area_.x) at(x - 1, y).symbol.assign(1, ' ');
  auto clear_tail = [&](std::uint16_t cx) {
    if (cx + 1 < area_.right() && at(cx + 1, y).continuation()) at(cx + 1, y).symbol.assign(1, ' ');
  };
  if (width == 2) {
    // The cell at x + 1 may itself start a wide character, whose tail at x + 2 must be blanked.
    // With wide characters at columns 0-1 and 2-3, a wide write at 1 turns 0 and 3 into spaces.
    clear_tail(std::uint16_t(x + 1));
    Cell& next = at(x + 1, y);
    next.symbol.clear();
    next.set_style(style);
  } else {
    clear_tail(x);
  }
  c.symbol.assign(symbol);
  c.set_style(style);
}

std::uint16_t Buffer::set_string(std::uint16_t x, std::uint16_t y, std::string_view text,
                                 const Style& style, std::size_t max_width) {
  if (y < area_.y || y >= area_.bottom() || x >= area_.right()) return x;
  std::size_t room = std::min<std::size_t>(max_width, area_.right() - x);
  std::uint16_t cx = x;
  for (const Grapheme& g : graphemes(text)) {
    // Stops rather than skips, so no later, narrower grapheme is drawn out of sequence.
    if (std::size_t(g.width) > room) break;
    set_symbol(cx, y, g.symbol, g.width, style);
    cx = std::uint16_t(cx + g.width);
    room -= std::size_t(g.width);
  }
  return cx;
}

std::uint16_t Buffer::set_line(std::uint16_t x, std::uint16_t y, const Line& line,
                               std::size_t max_width) {
  std::uint16_t cx = x;
  for (const Span& s : line.spans) {
    std::size_t used = std::size_t(cx - x);
    if (used >= max_width) break;
    cx = set_string(cx, y, s.content, line.style.patch(s.style), max_width - used);
  }
  return cx;
}

void Buffer::set_style(Rect area, const Style& style) {
  Rect r = area.intersection(area_);
  for (std::uint16_t y = r.top(); y < r.bottom(); ++y)
    for (std::uint16_t x = r.left(); x < r.right(); ++x) at(x, y).set_style(style);
}

std::vector<std::string> Buffer::text_rows() const {
  std::vector<std::string> rows;
  for (std::uint16_t y = area_.top(); y < area_.bottom(); ++y) {
    std::string row;
    for (std::uint16_t x = area_.left(); x < area_.right(); ++x) row += at(x, y).symbol;
    rows.push_back(std::move(row));
  }
  return rows;
}

namespace {
// Columns a cell's symbol covers; most cells hold one ASCII byte.
int cell_width(const Cell& c) {
  if (c.symbol.size() == 1) return 1;
  if (c.symbol.empty()) return 0;
  // A symbol measured as zero columns still occupies its own cell.
  return std::max(1, int(display_width(c.symbol)));
}
}  // namespace

std::vector<Buffer::Update> Buffer::diff(const Buffer& previous) const {
  std::vector<Update> out;
  const bool same_area = previous.area_ == area_;
  for (std::uint16_t y = area_.top(); y < area_.bottom(); ++y) {
    // After a cell whose width changed, the cells it covered or uncovered must be written again.
    int invalidated = 0;
    int to_skip = 0;
    for (std::uint16_t x = area_.left(); x < area_.right(); ++x) {
      const Cell& cur = at(x, y);
      // Coordinates are valid in previous only when the areas match; otherwise each cell counts as
      // changed.
      const Cell* prev = same_area ? &previous.at(x, y) : nullptr;
      int cur_w = cell_width(cur);
      int prev_w = prev == nullptr ? 0 : cell_width(*prev);
      bool changed = prev == nullptr || !(cur == *prev);
      if (to_skip == 0 && !cur.continuation() && (changed || invalidated > 0)) {
        // The update points into this buffer's cells, so it must be used before the buffer is
        // resized or destroyed.
        out.push_back(Update{x, y, &cur});
      }
      to_skip = to_skip > 0 ? to_skip - 1 : std::max(0, cur_w - 1);
      // Going from a wide character to "a" gives widths 1 and 2, so invalidated becomes 1 and the
      // next column is written even if it compares equal.
      invalidated = std::max(0, std::max({cur_w, prev_w, invalidated}) - 1);
    }
  }
  return out;
}

}  // namespace vesk::tui
