// A rectangle of styled cells. A wide character takes its cell and the next one, which is left
// as a continuation (an empty symbol) so that every column of the screen has one cell.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/tui/rect.h"
#include "vesk/tui/style.h"
#include "vesk/tui/text.h"

namespace vesk::tui {

struct Cell {
  std::string symbol = " ";  // empty: the right half of the wide character before it
  Color fg = Color::Reset;
  Color bg = Color::Reset;
  Color underline_color = Color::Reset;
  Modifier modifier = Modifier::None;

  bool continuation() const { return symbol.empty(); }
  void set_style(const Style& s);
  Style style() const;
  void reset() { *this = Cell{}; }
  friend bool operator==(const Cell&, const Cell&) = default;
};

class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(Rect area);

  const Rect& area() const { return area_; }
  void resize(Rect area);
  void reset();

  // Absolute coordinates; the caller keeps them inside area().
  Cell& at(std::uint16_t x, std::uint16_t y) { return cells_[index(x, y)]; }
  const Cell& at(std::uint16_t x, std::uint16_t y) const { return cells_[index(x, y)]; }
  const std::vector<Cell>& cells() const { return cells_; }

  // Writes `text` from (x, y) in `style` over at most `max_width` columns (and never past the
  // buffer's right edge); a wide character that would not fit whole is not drawn. Returns the
  // column after the last cell written.
  std::uint16_t set_string(std::uint16_t x, std::uint16_t y, std::string_view text,
                           const Style& style, std::size_t max_width = SIZE_MAX);
  // As set_string, span by span, each span's style over the line's.
  std::uint16_t set_line(std::uint16_t x, std::uint16_t y, const Line& line,
                         std::size_t max_width = SIZE_MAX);
  // One grapheme of `width` columns at (x, y), keeping the wide-character halves consistent.
  void set_symbol(std::uint16_t x, std::uint16_t y, std::string_view symbol, int width,
                  const Style& style);
  // Lays `style` over every cell of `area` (clipped to the buffer).
  void set_style(Rect area, const Style& style);

  // The rows as plain text (a wide character once, its continuation adds nothing).
  std::vector<std::string> text_rows() const;

  struct Update {
    std::uint16_t x;
    std::uint16_t y;
    const Cell* cell;
  };
  // The cells of this buffer that must be written to turn a screen showing `previous` into one
  // showing this buffer (same area). Continuations are never written: the wide character before
  // them covers them, and a change of width repaints the cells it uncovers.
  std::vector<Update> diff(const Buffer& previous) const;

 private:
  std::size_t index(std::uint16_t x, std::uint16_t y) const {
    return std::size_t(y - area_.y) * area_.width + std::size_t(x - area_.x);
  }

  Rect area_;
  std::vector<Cell> cells_;
};

}  // namespace vesk::tui
