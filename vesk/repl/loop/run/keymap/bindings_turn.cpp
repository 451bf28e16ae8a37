// Ctrl+C, the Esc family and the permission dialog / rewind modal keys.
#include <algorithm>
#include <chrono>
#include <cstdint>

#include "vesk/permissions/prompt.h"
#include "vesk/repl/loop/run/keymap/clock.h"
#include "vesk/repl/loop/run/keymap/handlers.h"
#include "vesk/repl/loop/run/keymap/spec.h"

namespace vesk::repl::loop::run::keymap::bindings {

namespace {
using tui::KeyCode;
using tui::KeyEvent;
using K = KeyCode::Kind;
// Stops, dismisses or answers what is in progress. Ctrl+C and Esc each keep the time of a first
// press in AppState, and a second one within this span, 800 ms included, quits or opens the rewind
// list. The permission dialog and the rewind list accept any key while open; their actions return
// true, with nothing changed, for keys they do not use. The remaining Esc bindings divide the key
// by state: completion list, queued messages, second press, then the general case, which is also
// what records the first press.
constexpr auto kDoublePress = std::chrono::milliseconds(800);
}  // namespace

namespace ctrl_c {
namespace {
bool predicate(const KeyEvent& k, const AppState&) { return is_char(k, U'c') && with_ctrl(k); }
bool action(const KeyEvent&, AppState& s) {
  const auto now = clock::now();
  if (s.last_ctrl_c && now - *s.last_ctrl_c <= kDoublePress) {
    s.should_quit = true;
    return false;
  }
  // An older press has expired, so it is forgotten before the new one is judged.
  s.last_ctrl_c.reset();
  if (s.busy) {
    // Stopping a turn does not count as a first press: leaving after that still takes two more.
    interrupt_turn();
  } else {
    s.last_ctrl_c = now;
    toast(s, "Press Ctrl+C again to exit", 5);
  }
  s.dirty = true;
  return false;
}
const spec::Registration reg({"ctrl_c", predicate, action, INT32_MIN}, 1);
}  // namespace
}  // namespace ctrl_c

namespace permission_dialog {
namespace {
// A key typed into the composer just as the dialog appears must not answer a question the
// user has not read yet: answers count only after this long.
constexpr auto kAnswerGrace = std::chrono::milliseconds(250);

std::optional<permissions::PromptChoice> choice(const KeyEvent& k) {
  using permissions::PromptChoice;
  // Enter denies just as Esc does, so a habitual Enter cannot approve a call. Allowing takes a
  // character that choice_for_key knows.
  if (is(k, K::Enter) || is(k, K::Esc)) return PromptChoice::Deny;
  if (!is(k, K::Char)) return std::nullopt;
  return permissions::prompt::choice_for_key(k.code.ch);
}
// A question taller than the frame scrolls inside the dialog: a call has to be read whole
// before it is answered. The drawing keeps the offset within the question.
bool scroll(const KeyEvent& k, AppState& s) {
  auto& d = *s.permission_dialog;
  constexpr std::size_t kPage = 5;
  if (is(k, K::Up)) {
    d.scroll -= std::min<std::size_t>(d.scroll, 1);
  } else if (is(k, K::Down)) {
    d.scroll += 1;
  } else if (is(k, K::PageUp)) {
    // Taking off no more than the offset itself keeps the unsigned value from wrapping: from 3, a
    // page up removes 3 and gives 0.
    d.scroll -= std::min(d.scroll, kPage);
  } else if (is(k, K::PageDown)) {
    d.scroll += kPage;
  } else if (is(k, K::Home)) {
    d.scroll = 0;
  } else if (is(k, K::End)) {
    // Far beyond any question, yet only half the range, so a following Down or PageDown can still
    // add to it without overflow.
    d.scroll = SIZE_MAX / 2;
  } else {
    return false;
  }
  s.dirty = true;
  return true;
}
bool predicate(const KeyEvent&, const AppState& s) { return s.permission_dialog.has_value(); }
bool action(const KeyEvent& k, AppState& s) {
  // Scrolling comes before the grace check, so the question can be read through from the first
  // moment.
  if (scroll(k, s)) return false;
  auto c = choice(k);
  if (!c) return true;
  // Too early to count: the dialog stays open and the key does not answer it.
  if (clock::now() - permission_opened_at(*s.permission_dialog) < kAnswerGrace) return true;
  // Taken out and closed before the reply is sent, so the state no longer holds a question that
  // has been answered.
  auto dialog = std::move(*s.permission_dialog);
  s.permission_dialog.reset();
  send_permission_reply(dialog, *c);
  s.dirty = true;
  return false;
}
const spec::Registration reg({"permission_dialog", predicate, action, 0}, 2);
}  // namespace
}  // namespace permission_dialog

namespace rewind_nav {
namespace {
bool predicate(const KeyEvent&, const AppState& s) { return s.rewind.has_value(); }
bool action(const KeyEvent& k, AppState& s) {
  auto& r = *s.rewind;
  if (is(k, K::Enter)) {
    if (r.selected < r.entries.size()) {
      // Copied before the reset, which destroys the entries.
      const std::size_t turn = r.entries[r.selected].turn;
      s.rewind.reset();
      pend_rewind(s, turn);
    } else {
      s.rewind.reset();
    }
  } else if (is(k, K::Up) || (is_char(k, U'k') && no_mods(k))) {
    if (r.selected > 0) --r.selected;
  } else if (is(k, K::Down) || (is_char(k, U'j') && no_mods(k))) {
    // Written as a sum because size() - 1 would wrap round on an empty list.
    if (r.selected + 1 < r.entries.size()) ++r.selected;
  } else if (is(k, K::Esc)) {
    s.rewind.reset();
  } else {
    return true;
  }
  s.dirty = true;
  return false;
}
const spec::Registration reg({"rewind_nav", predicate, action, 0}, 3);
}  // namespace
}  // namespace rewind_nav

namespace palette_dismiss {
namespace {
bool predicate(const KeyEvent& k, const AppState& s) {
  return is(k, K::Esc) && !s.palette_matches.empty();
}
bool action(const KeyEvent&, AppState& s) {
  s.palette_matches.clear();
  // The selection must go with the list: the history keys refuse to act while palette_selected is
  // set.
  s.palette_selected.reset();
  s.dirty = true;
  return false;
}
const spec::Registration reg({"palette_dismiss", predicate, action, 10}, 32);
}  // namespace
}  // namespace palette_dismiss

namespace esc_unqueue {
namespace {
bool predicate(const KeyEvent& k, const AppState& s) {
  return is(k, K::Esc) && s.palette_matches.empty() && s.busy && !s.steer_queue.empty();
}
bool action(const KeyEvent&, AppState& s) {
  (void)s.drain_all_steers();
  // Removes the rows drawn for the queued messages too, which would otherwise outlast the queue.
  s.history.clear_queued_rows();
  toast(s, "Queued message removed", 40);
  s.dirty = true;
  return false;
}
const spec::Registration reg({"esc_unqueue", predicate, action, 45}, 42);
}  // namespace
}  // namespace esc_unqueue

namespace esc_double_rewind {
namespace {
bool predicate(const KeyEvent& k, const AppState& s) {
  return is(k, K::Esc) && s.palette_matches.empty() && !s.busy && composer_empty(s) &&
         s.steer_queue.empty() && !s.rewind && !s.palette_open && !s.rev_search && s.last_esc &&
         clock::now() - *s.last_esc <= kDoublePress;
}
bool action(const KeyEvent&, AppState& s) {
  // The pair is used up, so a third quick Esc is not taken as another second press.
  s.last_esc.reset();
  s.rewind = rewind_from_cells(s);
  if (!s.rewind) toast(s, "No prompts to rewind", 40);
  s.dirty = true;
  return false;
}
const spec::Registration reg({"esc_double_rewind", predicate, action, 48}, 43);
}  // namespace
}  // namespace esc_double_rewind

namespace esc_default {
namespace {
bool predicate(const KeyEvent& k, const AppState& s) {
  return is(k, K::Esc) && s.palette_matches.empty();
}
bool action(const KeyEvent&, AppState& s) {
  if (s.busy) {
    // An Esc that stops a turn must not also be the first half of a rewind.
    s.last_esc.reset();
    interrupt_turn();
    return false;
  }
  key::esc_handler::handle_esc(s);
  // Judged after handle_esc has run. The press is remembered only if composer and queue are both
  // empty by then, the same state esc_double_rewind asks for.
  if (!composer_empty(s) || !s.steer_queue.empty()) {
    s.last_esc.reset();
  } else {
    s.last_esc = clock::now();
  }
  return false;
}
const spec::Registration reg({"esc_default", predicate, action, 50}, 45);
}  // namespace
}  // namespace esc_default

}  // namespace vesk::repl::loop::run::keymap::bindings
