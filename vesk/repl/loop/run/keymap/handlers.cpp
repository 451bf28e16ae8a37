/*
 * Turns typed keys, pastes and dropped paths into changes of one shared AppState. A typed
 * character goes through the paste burst, which decides whether it shows at once or waits for a
 * flush. Enter and Shift+Enter flush the burst first, so waiting text lands ahead of the line
 * break or the submit decision. Pastes that reach the composer are noted in the paste guard, which
 * can turn the next Enter into a line break. Handlers that change what is shown set dirty.
 */
#include "vesk/repl/loop/run/keymap/handlers.h"

#include "vesk/console/interrupt.h"
#include "vesk/provider/stream_abort.h"
#include "vesk/repl/commands/commands.h"
#include "vesk/repl/loop/run/keymap/clock.h"
#include "vesk/repl/loop/run/keymap/drop.h"
#include "vesk/repl/loop/run/keymap/path_normalize.h"
#include "vesk/repl/paste/burst.h"
#include "vesk/tui/measure.h"

namespace vesk::repl::loop::run::keymap {

std::string utf8(char32_t c) {
  std::string out;
  tui::append_utf8(out, c);
  return out;
}

// The interrupt goes up before the streams end, so code woken by an ended stream can already see
// it.
void interrupt_turn() {
  repl::input::request_interrupt();
  provider::stream_abort::abort();
}

void toast(AppState& s, std::string text, std::uint8_t ticks) {
  push_toast(s, std::move(text), ticks);
}

// Spaces count as text, and so do two empty lines.
bool composer_empty(const AppState& s) {
  const auto& lines = s.composer.textarea.lines();
  return lines.empty() || (lines.size() == 1 && lines[0].empty());
}

std::string composer_text(const AppState& s) { return s.composer.content(); }

using tui::KeyModifiers;

bool no_mods(const tui::KeyEvent& k) { return k.modifiers == KeyModifiers::None; }
bool at_most_shift(const tui::KeyEvent& k) {
  return k.modifiers == KeyModifiers::None || k.modifiers == KeyModifiers::Shift;
}
// Control together with Shift fails here but passes with_ctrl.
bool exactly_ctrl(const tui::KeyEvent& k) { return k.modifiers == KeyModifiers::Control; }
bool with_ctrl(const tui::KeyEvent& k) { return has(k.modifiers, KeyModifiers::Control); }
bool without_shift(const tui::KeyEvent& k) { return !has(k.modifiers, KeyModifiers::Shift); }
bool is(const tui::KeyEvent& k, tui::KeyCode::Kind kind) { return k.code.kind == kind; }
bool is_char(const tui::KeyEvent& k, char32_t c) {
  return k.code.kind == tui::KeyCode::Kind::Char && k.code.ch == c;
}
bool is_ctrl_char(const tui::KeyEvent& k, char32_t c) { return is_char(k, c) && exactly_ctrl(k); }

void palette_complete(AppState& s) {
  if (s.palette_matches.empty()) return;
  const std::size_t i = s.palette_selected.value_or(0);
  // The selection may be older than the matches; an index past their end leaves the composer
  // alone.
  if (i >= s.palette_matches.size()) return;
  const std::string text = completion_text(s.palette_matches[i]);
  s.composer.clear();  // a fresh composer, its prompt glyph back
  s.composer.insert_str(text);
  s.dirty = true;
}

// Blanks around the text are ignored, so " /ar " matches as "/ar". Inside it, just a space may
// follow the command: "/arx" and "/ar" followed by a line break and more text do not match.
bool auto_route_next(std::string_view text) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text == "/ar" || text == "/auto-route" || text.starts_with("/ar ") ||
         text.starts_with("/auto-route ");
}

}  // namespace vesk::repl::loop::run::keymap

namespace vesk::repl::loop::run::keymap::bindings::enter_file_drop {

// When the answer is false the state is untouched, so the caller can still treat the text as
// ordinary input.
bool try_handle_file_drop(std::string_view text, AppState& s) {
  auto outcome = drop::examine_text(text);
  if (!outcome) return false;
  if (auto* img = std::get_if<drop::Image>(&*outcome)) {
    pend_submit_image(s, std::move(img->path), std::move(img->prompt));
  } else if (auto* t = std::get_if<drop::Text>(&*outcome)) {
    pend_submit(s, std::move(t->prompt));
  } else {
    keymap::toast(s, std::move(std::get<drop::Unreadable>(*outcome).toast), 60);
  }
  s.dirty = true;
  return true;
}

}  // namespace vesk::repl::loop::run::keymap::bindings::enter_file_drop

namespace vesk::repl::loop::run::paste_flush {

namespace {

// Puts a flush result into the composer and hands it back, with a paste's text as it was inserted.
// A paste is recorded in the guard; a single typed character is not, so it does not hold back a
// following Enter.
paste::FlushResult apply(keymap::AppState& s, paste::FlushResult r, keymap::clock_instant now) {
  if (auto* p = std::get_if<paste::FlushPaste>(&r)) {
    p->text = paste::normalize(p->text);
    s.composer.insert_str(p->text);
    s.paste_guard.record_paste(now);
  } else if (auto* t = std::get_if<paste::FlushTyped>(&r)) {
    s.composer.textarea.insert_char(t->ch);
  }
  return r;
}

}  // namespace

// Unlike flush_paste_if_due, this leaves dirty as it is; a caller that needs it set must do so.
void flush_paste_burst_now(keymap::AppState& s) {
  apply(s, s.paste_burst.flush_now(), keymap::clock::now());
}

paste::FlushResult flush_paste_if_due(keymap::AppState& s, keymap::clock_instant now) {
  paste::FlushResult got = apply(s, s.paste_burst.flush_if_due(now), now);
  if (!std::holds_alternative<paste::FlushNothing>(got)) s.dirty = true;
  return got;
}

}  // namespace vesk::repl::loop::run::paste_flush

namespace vesk::repl::loop::run::paste_event {

void handle_explicit_paste(keymap::AppState& s, std::string_view text) {
  std::string t = paste::normalize(text);
  // With the folder dialog open the text goes there, and the guard is not told, since the composer
  // received nothing.
  if (s.folder_modal) {
    keymap::folder_modal_insert(*s.folder_modal, t);
  } else {
    s.composer.insert_str(t);
    s.paste_guard.record_paste(keymap::clock::now());
  }
  s.dirty = true;
}

}  // namespace vesk::repl::loop::run::paste_event

namespace vesk::repl::loop::run::key {

using keymap::AppState;

namespace enter_handler {

EnterOutcome handle_enter(AppState& s) {
  // The flush must precede the guard's test: a paste still waiting in the burst is recorded by it,
  // and the Enter that came with the paste can then be recognised.
  paste_flush::flush_paste_burst_now(s);
  if (s.paste_guard.should_suppress_enter(keymap::clock::now())) {
    s.composer.insert_str("\n");
    // Forgetting the paste keeps it from holding back the next Enter as well.
    s.paste_guard.last_paste.reset();
    s.dirty = true;
    return EnterOutcome::NewlineInserted;
  }
  std::string text = keymap::composer_text(s);
  // Looks at the end of the whole text, wherever the cursor is. The backslash is replaced, not
  // kept: "foo\" becomes "foo" and a line break, and of two closing backslashes one remains.
  if (text.ends_with('\\')) {
    // A line ended with a backslash goes on, as the help says and as in line mode.
    text.back() = '\n';
    s.composer.set_text(text);
    s.dirty = true;
    return EnterOutcome::NewlineInserted;
  }
  // Empty means no character at all; a text of spaces answers Text.
  return text.empty() ? EnterOutcome::Empty : EnterOutcome::Text;
}

void handle_shift_enter(AppState& s) {
  paste_flush::flush_paste_burst_now(s);
  s.composer.insert_str("\n");
  s.dirty = true;
}

}  // namespace enter_handler

namespace esc_handler {

void handle_esc(AppState& s) {
  s.composer.ghost_hint.reset();
  // Queued texts take precedence over clearing: "a" and "b" return to the composer as two lines in
  // one text, in steer mode. Without a queue, Esc empties the composer.
  if (!s.steer_queue.empty()) {
    std::string joined;
    for (const std::string& t : s.drain_all_steers()) {
      // Tests the joined text, not the position, so empty texts at the front add no line breaks.
      if (!joined.empty()) joined += '\n';
      joined += t;
    }
    s.composer.set_text(joined);
    s.composer.idle = false;
    s.composer.steer = true;
  } else if (!keymap::composer_empty(s)) {
    s.composer.clear();
  }
  s.dirty = true;
}

}  // namespace esc_handler

namespace char_handler {

void handle_char_input(AppState& s, char32_t c) {
  const auto now = keymap::clock::now();
  s.composer.ghost_hint.reset();
  // On Hold the character enters the textarea at once, and pending_inserted records that it is
  // there. With any other decision it goes to the burst alone and stays out of the composer until
  // a flush. Both burst calls use the same instant, so the decision and the stored time agree.
  if (s.paste_burst.on_char(c, now) == paste::CharDecision::Hold) {
    s.composer.textarea.insert_char(c);
    s.paste_burst.pending_inserted = true;
  } else {
    s.paste_burst.append(c, now);
  }
  s.dirty = true;
}

}  // namespace char_handler

namespace backspace_handler {

void handle_backspace(AppState& s) {
  s.composer.textarea.delete_char();
  s.dirty = true;
}

}  // namespace backspace_handler

}  // namespace vesk::repl::loop::run::key

namespace vesk::repl::loop::run::keymap {

bool is_admin_command(std::string_view name) { return commands::is_admin(name); }

}  // namespace vesk::repl::loop::run::keymap
