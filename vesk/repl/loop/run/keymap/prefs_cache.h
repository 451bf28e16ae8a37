// The key combinations of the preferences file, parsed once per version of the file: a key
// press costs one stat, and an edit (new size, modification time or file) applies at the next
// key.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "vesk/repl/loop/run/keymap/keycombo.h"

namespace vesk::repl::loop::run::keymap::prefs_cache {

struct Dock {
  std::string name;                         // todo, question, permission, revert
  std::optional<keycombo::KeyCombo> combo;  // absent: the text did not parse
};

struct Combos {
  std::optional<keycombo::KeyCombo> history_search;   // default "ctrl+r"
  std::optional<keycombo::KeyCombo> command_palette;  // default "ctrl+p"
  std::array<Dock, 4> docks;                          // defaults "alt+1" to "alt+4"
};

// The combinations of the file as it is now.
const Combos& current();

}  // namespace vesk::repl::loop::run::keymap::prefs_cache
