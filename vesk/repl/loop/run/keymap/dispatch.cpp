/*
 * Offers a key to the bindings in table order; one whose predicate matches can still pass it on by
 * returning true.
 */
#include "vesk/repl/loop/run/keymap/dispatch.h"

#include "vesk/repl/loop/run/keymap/spec.h"

namespace vesk::repl::loop::run::keymap::dispatch {

bool route(const tui::KeyEvent& key, AppState& state) {
  for (const spec::KeyBinding& b : spec::bindings()) {
    if (b.predicate(key, state) && !b.action(key, state)) return false;
  }
  return true;
}

}  // namespace vesk::repl::loop::run::keymap::dispatch
