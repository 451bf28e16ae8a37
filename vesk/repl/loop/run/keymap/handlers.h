// The composer's key handlers and the pieces several bindings share: interrupting the turn,
// toasts, the composer tests, the paste flushes and the dropped-file path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vesk/repl/loop/run/keymap/app.h"
#include "vesk/repl/paste/burst.h"
#include "vesk/tui/event.h"

namespace vesk::repl::loop::run::key {

enum class EnterOutcome : std::uint8_t { Empty = 1, Text = 2, NewlineInserted = 3 };

namespace enter_handler {
EnterOutcome handle_enter(AppState& s);
void handle_shift_enter(AppState& s);
}  // namespace enter_handler
namespace esc_handler {
void handle_esc(AppState& s);
}
namespace char_handler {
void handle_char_input(AppState& s, char32_t c);
}
namespace backspace_handler {
void handle_backspace(AppState& s);
}

}  // namespace vesk::repl::loop::run::key

namespace vesk::repl::loop::run::keymap {

std::string utf8(char32_t c);

// Raises the process-wide interrupt and ends every provider stream in flight.
void interrupt_turn();

void toast(AppState& s, std::string text, std::uint8_t ticks);

// No line, or one empty line.
bool composer_empty(const AppState& s);
// The composer's lines joined with "\n".
std::string composer_text(const AppState& s);

// Modifier tests of the binding predicates.
bool no_mods(const tui::KeyEvent& k);
bool at_most_shift(const tui::KeyEvent& k);
bool exactly_ctrl(const tui::KeyEvent& k);
bool with_ctrl(const tui::KeyEvent& k);
bool without_shift(const tui::KeyEvent& k);
bool is(const tui::KeyEvent& k, tui::KeyCode::Kind kind);
bool is_char(const tui::KeyEvent& k, char32_t c);
bool is_ctrl_char(const tui::KeyEvent& k, char32_t c);  // the character with exactly Control

// The completion list's highlighted (or first) candidate replaces the composer's text.
void palette_complete(AppState& s);

}  // namespace vesk::repl::loop::run::keymap

namespace vesk::repl::loop::run::keymap::bindings::enter {
void slash_submit(AppState& s, std::string text);
}

namespace vesk::repl::loop::run::keymap::bindings::enter_file_drop {
// True when the text names one file (not a directory) and was handled as a dropped file: the
// pending prompt (image or text), or the toast of a file that could not be read.
bool try_handle_file_drop(std::string_view text, AppState& s);
}  // namespace vesk::repl::loop::run::keymap::bindings::enter_file_drop

namespace vesk::repl::loop::run::paste_flush {

// Whatever the burst holds goes into the composer now.
void flush_paste_burst_now(keymap::AppState& s);
// A burst that has gone quiet goes into the composer; marks the state dirty when it did and
// answers what went in (a paste with its line breaks normalised, a character, or nothing).
paste::FlushResult flush_paste_if_due(keymap::AppState& s, keymap::clock_instant now);

}  // namespace vesk::repl::loop::run::paste_flush

namespace vesk::repl::loop::run::paste_event {
// A paste the terminal delivered as one event.
void handle_explicit_paste(keymap::AppState& s, std::string_view text);
}  // namespace vesk::repl::loop::run::paste_event

namespace vesk::repl::loop::run::keymap {
// "/ar" or "/auto-route", alone or followed by a space.
bool auto_route_next(std::string_view text);
}  // namespace vesk::repl::loop::run::keymap
