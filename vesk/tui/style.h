// Colours, modifiers and styles of terminal cells.
#pragma once

#include <cstdint>
#include <optional>

namespace vesk::tui {

// A terminal colour: the terminal's default (Reset), one of the sixteen named colours, an index
// of the 256-colour palette or a 24-bit colour.
struct Color {
  enum class Kind : std::uint8_t {
    Reset,
    Black,
    Red,
    Green,
    Yellow,
    Blue,
    Magenta,
    Cyan,
    Gray,
    DarkGray,
    LightRed,
    LightGreen,
    LightYellow,
    LightBlue,
    LightMagenta,
    LightCyan,
    White,
    Indexed,
    Rgb,
  };
  Kind kind = Kind::Reset;
  std::uint8_t r = 0;  // the index for Indexed
  std::uint8_t g = 0;
  std::uint8_t b = 0;

  static constexpr Color indexed(std::uint8_t n) { return Color{Kind::Indexed, n, 0, 0}; }
  static constexpr Color rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return Color{Kind::Rgb, r, g, b};
  }
  constexpr std::uint8_t index() const { return r; }

  static const Color Reset, Black, Red, Green, Yellow, Blue, Magenta, Cyan, Gray, DarkGray,
      LightRed, LightGreen, LightYellow, LightBlue, LightMagenta, LightCyan, White;

  friend constexpr bool operator==(const Color&, const Color&) = default;
};

inline constexpr Color Color::Reset{Color::Kind::Reset};
inline constexpr Color Color::Black{Color::Kind::Black};
inline constexpr Color Color::Red{Color::Kind::Red};
inline constexpr Color Color::Green{Color::Kind::Green};
inline constexpr Color Color::Yellow{Color::Kind::Yellow};
inline constexpr Color Color::Blue{Color::Kind::Blue};
inline constexpr Color Color::Magenta{Color::Kind::Magenta};
inline constexpr Color Color::Cyan{Color::Kind::Cyan};
inline constexpr Color Color::Gray{Color::Kind::Gray};
inline constexpr Color Color::DarkGray{Color::Kind::DarkGray};
inline constexpr Color Color::LightRed{Color::Kind::LightRed};
inline constexpr Color Color::LightGreen{Color::Kind::LightGreen};
inline constexpr Color Color::LightYellow{Color::Kind::LightYellow};
inline constexpr Color Color::LightBlue{Color::Kind::LightBlue};
inline constexpr Color Color::LightMagenta{Color::Kind::LightMagenta};
inline constexpr Color Color::LightCyan{Color::Kind::LightCyan};
inline constexpr Color Color::White{Color::Kind::White};

// Text attributes as a bit set.
enum class Modifier : std::uint16_t {
  None = 0,
  Bold = 1 << 0,
  Dim = 1 << 1,
  Italic = 1 << 2,
  Underlined = 1 << 3,
  Reversed = 1 << 4,
  CrossedOut = 1 << 5,
};
constexpr Modifier operator|(Modifier a, Modifier b) {
  return Modifier(std::uint16_t(a) | std::uint16_t(b));
}
constexpr Modifier operator&(Modifier a, Modifier b) {
  return Modifier(std::uint16_t(a) & std::uint16_t(b));
}
constexpr Modifier operator~(Modifier a) { return Modifier(~std::uint16_t(a) & 0x3f); }
constexpr bool has(Modifier set, Modifier m) { return (set & m) != Modifier::None; }

// A style leaves unset what it does not change: laid over a cell (`patch`), its colours replace
// the cell's where set, `add` modifiers are switched on and `sub` modifiers off.
struct Style {
  std::optional<Color> fg;
  std::optional<Color> bg;
  std::optional<Color> underline_color;
  Modifier add = Modifier::None;
  Modifier sub = Modifier::None;

  Style& set_fg(Color c) { return fg = c, *this; }
  Style& set_bg(Color c) { return bg = c, *this; }
  Style& set_underline_color(Color c) { return underline_color = c, *this; }
  Style& add_modifier(Modifier m) {
    add = add | m;
    sub = sub & ~m;
    return *this;
  }
  Style& remove_modifier(Modifier m) {
    sub = sub | m;
    add = add & ~m;
    return *this;
  }
  // `other` laid over this one.
  Style patch(const Style& other) const {
    Style s = *this;
    if (other.fg) s.fg = other.fg;
    if (other.bg) s.bg = other.bg;
    if (other.underline_color) s.underline_color = other.underline_color;
    s.add = (s.add & ~other.sub) | other.add;
    s.sub = (s.sub & ~other.add) | other.sub;
    return s;
  }

  friend bool operator==(const Style&, const Style&) = default;
};

inline Style fg(Color c) { return Style{}.set_fg(c); }
inline Style bg(Color c) { return Style{}.set_bg(c); }

}  // namespace vesk::tui
