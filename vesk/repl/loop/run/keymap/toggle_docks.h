// The dock toggles' keys, configurable per dock in the preferences file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vesk/tui/event.h"

namespace vesk::repl::loop::run::keymap::bindings::toggle_docks {

struct Dock {
  std::string name;  // todo, question, permission or revert
  std::uint8_t bit;  // 1, 2, 4, 8 in docks_visible
};

// The first dock (todo, question, permission, revert) whose combination matches the key.
std::optional<Dock> matched_dock(const tui::KeyEvent& k);

}  // namespace vesk::repl::loop::run::keymap::bindings::toggle_docks
