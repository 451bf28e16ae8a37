// A box around an area: borders on chosen sides, plain or rounded corners, a title on the top
// border and a style filling the whole area.
#pragma once

#include <cstdint>
#include <optional>

#include "vesk/tui/buffer.h"
#include "vesk/tui/rect.h"
#include "vesk/tui/style.h"
#include "vesk/tui/text.h"

namespace vesk::tui {

enum class Borders : std::uint8_t {
  None = 0,
  Top = 1,
  Right = 2,
  Bottom = 4,
  Left = 8,
  All = 15,
};
constexpr Borders operator|(Borders a, Borders b) {
  return Borders(std::uint8_t(a) | std::uint8_t(b));
}
constexpr bool has(Borders set, Borders b) { return (std::uint8_t(set) & std::uint8_t(b)) != 0; }

enum class BorderType { Plain, Rounded };

struct Block {
  Borders borders = Borders::None;
  BorderType border_type = BorderType::Plain;
  Style border_style;
  Style style;
  std::optional<Line> title;  // drawn on the top border from the column after the corner
  Style title_style;

  Block& with_borders(Borders b) { return borders = b, *this; }
  Block& with_border_type(BorderType t) { return border_type = t, *this; }
  Block& with_border_style(Style s) { return border_style = s, *this; }
  Block& with_style(Style s) { return style = s, *this; }
  Block& with_title(Line t) { return title = std::move(t), *this; }
  Block& with_title_style(Style s) { return title_style = s, *this; }

  // The area inside the borders.
  Rect inner(Rect area) const;
  void render(Rect area, Buffer& buf) const;
};

}  // namespace vesk::tui
