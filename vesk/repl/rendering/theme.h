// The theme: one process-wide palette from role names ("verb", "dim", ...) to 24-bit colours,
// built on first use from the brand's built-in theme text with the user's [theme] overrides
// from ~/.vesk/tui.toml laid over it, and the conversions of a colour for the toolkit or for a
// foreground escape sequence.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "vesk/tui/style.h"

namespace vesk::repl::rendering::theme {

using Rgb = std::array<std::uint8_t, 3>;
using Palette = std::unordered_map<std::string, Rgb>;

inline constexpr Rgb kFallback{175, 175, 175};

// The palette; the first call builds it (later changes of the file need a restart).
const Palette& palette();

namespace resolve {
// The role's colour, or the grey fallback for a role the palette lacks.
Rgb rgb(std::string_view role);
}  // namespace resolve

// Whether colours leave as 24-bit values. Decided once; false for every terminal for now.
bool truecolor();

// The nearest colour of the xterm 256-colour palette (16 to 255).
std::uint8_t rgb_to_256(Rgb c);

// A toolkit colour for `c`: RGB with true colour, else the indexed rgb_to_256.
tui::Color safe_color(Rgb c);
// A foreground escape text: ESC "[38;2;r;g;bm" with true colour, else ESC "[38;5;nm".
std::string safe_ansi(Rgb c);

namespace to_toolkit {
tui::Color color(std::string_view role);
}  // namespace to_toolkit

namespace to_ansi {
std::string fg(std::string_view role);
}  // namespace to_ansi

namespace overrides {
// The [theme] table of ~/.vesk/tui.toml as role → colour; nothing without a home, file or
// table, on a syntax error, and when any entry is not three integers 0 to 255 (the whole table
// is dropped then).
std::optional<Palette> user();
}  // namespace overrides

namespace detail {
// The built-in theme text for a brand theme name ("blue", anything else red).
std::string_view theme_text(std::string_view theme_name);
// The palette as it would be built now for `theme_name`.
Palette build_palette(std::string_view theme_name);
}  // namespace detail

}  // namespace vesk::repl::rendering::theme
