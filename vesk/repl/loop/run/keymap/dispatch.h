// Every key press of the full-screen session goes through route.
#pragma once

#include "vesk/repl/loop/run/keymap/app.h"
#include "vesk/tui/event.h"

namespace vesk::repl::loop::run::keymap::dispatch {

// Runs the bindings in order until one consumes the key; true when none did. Release events
// do not reach here.
bool route(const tui::KeyEvent& key, AppState& state);

}  // namespace vesk::repl::loop::run::keymap::dispatch
