/*
 * Turns text such as "ctrl+shift+f5" into a key code plus a set of modifiers, and tests a key
 * event against the result. The parser cuts the text at '+', trims the piece, lowers ASCII
 * capitals and sorts it into modifier, function key or single character. Modifiers add up, while a
 * later key replaces an earlier one. Parsed ASCII letters are therefore stored in lower case, and
 * since the match is exact, an event carrying 'R' does not match "ctrl+R".
 */
#include "vesk/repl/loop/run/keymap/keycombo.h"

#include <string>

namespace vesk::repl::loop::run::keymap::keycombo {

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// One character of UTF-8 making up the whole piece, decoded; nothing otherwise.
std::optional<char32_t> single_char(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(s[0]);
  // The high bits of the lead byte give the length: 0xC3 >> 5 is 6, so two bytes. A continuation
  // byte in first place gives 0 and is refused.
  std::size_t len = b0 < 0x80         ? 1
                    : (b0 >> 5) == 6  ? 2
                    : (b0 >> 4) == 14 ? 3
                    : (b0 >> 3) == 30 ? 4
                                      : 0;
  if (len == 0 || s.size() != len) return std::nullopt;
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (b & 0x3F);
  }
  return c;
}

}  // namespace

std::optional<KeyCombo> parse(std::string_view text) {
  using tui::KeyCode;
  using tui::KeyModifiers;
  KeyModifiers mods = KeyModifiers::None;
  std::optional<KeyCode> key;
  while (true) {
    const std::size_t plus = text.find('+');
    // After the last '+', plus is npos and substr takes the whole rest; the loop ends below once
    // that piece is handled.
    std::string_view raw = trim(text.substr(0, plus));
    if (!raw.empty()) {
      std::string piece(raw);
      for (char& c : piece) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
      }
      if (piece == "shift") {
        mods = mods | KeyModifiers::Shift;
      } else if (piece == "ctrl" || piece == "control") {
        mods = mods | KeyModifiers::Control;
      } else if (piece == "alt" || piece == "option") {
        mods = mods | KeyModifiers::Alt;
      } else if (piece.size() >= 2 && piece[0] == 'f' &&
                 piece.find_first_not_of("0123456789", 1) == std::string::npos) {
        unsigned value = 0;
        // Stopping once the value passes 255 keeps long digit runs from overflowing: "f99999"
        // stops at 999 and is refused.
        for (std::size_t i = 1; i < piece.size() && value <= 255; ++i)
          value = value * 10 + (piece[i] - '0');
        if (value > 255) return std::nullopt;
        key = KeyCode::function(static_cast<std::uint8_t>(value));
      } else if (auto c = single_char(piece)) {
        key = KeyCode::character(*c);
      } else {
        return std::nullopt;
      }
    }
    if (plus == std::string_view::npos) break;
    text.remove_prefix(plus + 1);
  }
  if (!key) return std::nullopt;
  return KeyCombo{*key, mods};
}

bool matches(const KeyCombo& combo, const tui::KeyCode& code, tui::KeyModifiers modifiers) {
  using K = tui::KeyCode::Kind;
  if (combo.code.kind != code.kind || combo.modifiers != modifiers) return false;
  // Kinds not listed here have no payload to compare, so equal kind and modifiers are enough.
  switch (code.kind) {
    case K::F:
    case K::Media:
    case K::Modifier:
      return combo.code.n == code.n;
    case K::Char:
      return combo.code.ch == code.ch;
    default:
      return true;
  }
}

}  // namespace vesk::repl::loop::run::keymap::keycombo
