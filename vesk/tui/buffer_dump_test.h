// Test helper: a buffer as text rows plus a style map, one letter per cell ('.' for a cell in
// the default style), with the letters' styles listed after it.
#pragma once

#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

#include "vesk/tui/buffer.h"

namespace vesk::tui::testing {

// Renders a buffer as text that a test can compare. dump prints the symbols, then a map with one
// letter per cell, then the legend; it tells styles apart by the string cell_style builds, which
// in turn names colours through color_name. Two cells share a letter exactly when those strings
// are equal.
inline std::string color_name(Color c) {
  static const char* names[] = {
      "Reset",       "Black",     "Red",          "Green",     "Yellow",   "Blue",
      "Magenta",     "Cyan",      "Gray",         "DarkGray",  "LightRed", "LightGreen",
      "LightYellow", "LightBlue", "LightMagenta", "LightCyan", "White"};
  if (c.kind == Color::Kind::Indexed) return fmt::format("#{}", c.index());
  if (c.kind == Color::Kind::Rgb) return fmt::format("({},{},{})", c.r, c.g, c.b);
  // Indexed and Rgb must have returned by now, as the table has no entry for them; its order has
  // to follow Color::Kind.
  return names[int(c.kind)];
}

inline std::string cell_style(const Cell& c) {
  std::string s;
  // Each part brings its own leading space, so a default cell gives an empty string, which dump
  // shows as a dot.
  if (c.fg != Color::Reset) s += " fg=" + color_name(c.fg);
  if (c.bg != Color::Reset) s += " bg=" + color_name(c.bg);
  if (c.underline_color != Color::Reset) s += " ul=" + color_name(c.underline_color);
  static const std::pair<Modifier, const char*> mods[] = {
      {Modifier::Bold, "bold"},         {Modifier::Dim, "dim"},
      {Modifier::Italic, "italic"},     {Modifier::Underlined, "underlined"},
      {Modifier::Reversed, "reversed"}, {Modifier::CrossedOut, "crossed"}};
  for (auto [m, n] : mods)
    if (has(c.modifier, m)) s += std::string(" ") + n;
  return s;
}

inline std::string dump(const Buffer& buf) {
  std::string out;
  // The bars make trailing blanks visible. A wide character is one symbol here but two letters in
  // the map below.
  for (const std::string& row : buf.text_rows()) out += "|" + row + "|\n";
  std::map<std::string, char> letters;
  std::vector<std::string> legend;
  out += "--\n";
  const Rect a = buf.area();
  for (std::uint16_t y = a.top(); y < a.bottom(); ++y) {
    std::string row;
    for (std::uint16_t x = a.left(); x < a.right(); ++x) {
      std::string s = cell_style(buf.at(x, y));
      if (s.empty()) {
        row += '.';
        continue;
      }
      // A known style keeps its letter; a new one takes the next, so the first is a and the second
      // b.
      auto [it, added] = letters.emplace(s, char('a' + letters.size()));
      if (added) legend.push_back(fmt::format("{} ={}", it->second, s));
      row += it->second;
    }
    out += row + "\n";
  }
  // The vector keeps the order of first appearance, while the map is sorted by style text.
  for (const std::string& l : legend) out += l + "\n";
  return out;
}

}  // namespace vesk::tui::testing
