// A styled text in a rectangle: cut at the right edge or word-wrapped, scrolled, aligned.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "vesk/tui/block.h"
#include "vesk/tui/buffer.h"
#include "vesk/tui/text.h"

namespace vesk::tui {

// Word wrap. With `trim`, a continuation row starts at its first non-blank character; without
// it the blanks where a row broke begin the next row.
struct Wrap {
  bool trim = true;
};

struct Paragraph {
  Text text;
  std::optional<Block> block;
  Style style;
  std::optional<Wrap> wrap;    // none: every line is one row, cut at the right edge
  std::uint16_t scroll_y = 0;  // rows skipped at the top (after wrapping)
  std::uint16_t scroll_x = 0;  // columns skipped at the left (unwrapped only)
  Alignment alignment = Alignment::Left;

  Paragraph() = default;
  explicit Paragraph(Text t) : text(std::move(t)) {}
  Paragraph& with_block(Block b) { return block = std::move(b), *this; }
  Paragraph& with_style(Style s) { return style = s, *this; }
  Paragraph& with_wrap(Wrap w) { return wrap = w, *this; }
  Paragraph& with_scroll(std::uint16_t y, std::uint16_t x = 0) {
    scroll_y = y;
    scroll_x = x;
    return *this;
  }
  Paragraph& with_alignment(Alignment a) { return alignment = a, *this; }

  // How many rows the text takes at `width` (what a caller needs to scroll to the end).
  std::size_t line_count(std::uint16_t width) const;
  void render(Rect area, Buffer& buf) const;
};

namespace detail {

struct StyledGrapheme {
  std::string symbol;
  int width;
  Style style;
  bool blank() const { return symbol == " " || symbol == "\t"; }
};

// The rows of one line wrapped to `width` columns.
std::vector<std::vector<StyledGrapheme>> wrap_line(const Line& line, std::uint16_t width,
                                                   bool trim);

}  // namespace detail
}  // namespace vesk::tui
