// Key combinations as the preferences file writes them ("ctrl+r", "alt+1", "ctrl+shift+f5"),
// and the test of a key event against one.
#pragma once

#include <optional>
#include <string_view>

#include "vesk/tui/event.h"

namespace vesk::repl::loop::run::keymap::keycombo {

// Only function keys and characters occur as the key.
struct KeyCombo {
  tui::KeyCode code;
  tui::KeyModifiers modifiers = tui::KeyModifiers::None;
  friend bool operator==(const KeyCombo&, const KeyCombo&) = default;
};

// Absent for anything outside the grammar: an unknown piece, no key at all.
std::optional<KeyCombo> parse(std::string_view text);

// Same key (function keys by number, characters by character, the one-byte codes by byte) and
// exactly the same modifiers.
bool matches(const KeyCombo& combo, const tui::KeyCode& code, tui::KeyModifiers modifiers);

}  // namespace vesk::repl::loop::run::keymap::keycombo
