// A key binding of the full-screen session and the process-wide set of them. Each binding's
// module files its record through a static Registration, so adding one needs no central list.
#pragma once

#include <cstdint>
#include <span>

#include "vesk/repl/loop/run/keymap/app.h"
#include "vesk/tui/event.h"

namespace vesk::repl::loop::run::keymap::spec {

struct KeyBinding {
  const char* id;
  bool (*predicate)(const tui::KeyEvent&, const AppState&);
  // False when the key was consumed; true passes it on to the bindings after this one.
  bool (*action)(const tui::KeyEvent&, AppState&);
  std::int32_t priority;
};

// Files `binding` before main runs. `order` is the binding's place among equal priorities
// (the consultation table's row), since the order of static initialisation across files is
// not fixed.
struct Registration {
  Registration(KeyBinding binding, int order);
};

// Every registered binding by priority, equal priorities by `order`; sorted once, since the
// set never changes after start-up.
std::span<const KeyBinding> bindings();

}  // namespace vesk::repl::loop::run::keymap::spec
