// Test helper: styled lines as text with a compact style tag per span.
#pragma once

#include <string>
#include <vector>

#include "vesk/tui/text.h"

namespace vesk::repl::testing {

// "[tag]text" per span; the tag lists fg (c cyan, g green, r red, d dark gray, #rrggbb, i<n>),
// "/bg" when a background is set, then B bold, D dim, I italic.
inline std::string style_tag(const tui::Style& st) {
  auto colour = [](const tui::Color& c) -> std::string {
    using K = tui::Color::Kind;
    switch (c.kind) {
      case K::Cyan:
        return "c";
      case K::Green:
        return "g";
      case K::Red:
        return "r";
      case K::DarkGray:
        return "d";
      case K::Rgb: {
        char buf[8];
        std::snprintf(buf, sizeof buf, "#%02X%02X%02X", c.r, c.g, c.b);
        return buf;
      }
      case K::Indexed:
        return "i" + std::to_string(c.index());
      default:
        return "?";
    }
  };
  std::string t;
  if (st.fg) t += colour(*st.fg);
  if (st.bg) t += "/" + colour(*st.bg);
  if (tui::has(st.add, tui::Modifier::Bold)) t += "B";
  if (tui::has(st.add, tui::Modifier::Dim)) t += "D";
  if (tui::has(st.add, tui::Modifier::Italic)) t += "I";
  return t;
}

inline std::string dump(const tui::Line& l) {
  std::string out;
  for (const auto& s : l.spans) out += "[" + style_tag(s.style) + "]" + s.content;
  return out;
}

inline std::vector<std::string> dump(const std::vector<tui::Line>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(dump(l));
  return out;
}

inline std::vector<std::string> texts(const std::vector<tui::Line>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.text());
  return out;
}

}  // namespace vesk::repl::testing
