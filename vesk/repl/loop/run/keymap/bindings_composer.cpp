// The completion list, Enter in its forms, Shift+Tab, the F-key suggestions, typing,
// Backspace and the stash.
#include "vesk/repl/loop/draw_ui/draw_ui.h"
#include "vesk/repl/loop/run/keymap/clock.h"
#include "vesk/repl/loop/run/keymap/handlers.h"
#include "vesk/repl/loop/run/keymap/spec.h"
#include "vesk/repl/rendering/tui_prefs.h"

namespace vesk::repl::loop::run::keymap::bindings {

namespace {
using tui::KeyCode;
using tui::KeyEvent;
using K = KeyCode::Kind;

// Decides what a key does to the text being composed: completing it, sending it, queueing it,
// stashing it or dropping it. In each key namespace a predicate tests key and state without
// changing either, an action does the work relying on what the predicate has established, and a
// static Registration enters the pair while static objects are built. Text leaves the composer
// through commit() and is then tried in turn as exit, dropped file, slash command and plain
// prompt; both Enter paths share slash_submit for commands. The view trimmed() returns points into
// its argument, so that string must outlive it.
std::string_view trimmed(std::string_view t) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!t.empty() && blank(t.front())) t.remove_prefix(1);
  while (!t.empty() && blank(t.back())) t.remove_suffix(1);
  return t;
}
}  // namespace

namespace palette_up {
namespace {
bool predicate(const KeyEvent& k, const AppState& s) {
  return is(k, K::Up) && !s.palette_matches.empty();
}
bool action(const KeyEvent&, AppState& s) {
  // The predicate has already required a match, so n is at least 1 and n - 1 below cannot wrap
  // round.
  const std::size_t n = s.palette_matches.size();
  // With n = 3 the selection goes 2, 1, 0 and then back to 2. No selection, or an index left over
  // from a longer list (say 5), also lands on the last row, so the result stays below n.
  if (s.palette_selected && *s.palette_selected > 0 && *s.palette_selected < n) {
    s.palette_selected = *s.palette_selected - 1;
  } else {
    s.palette_selected = n - 1;
  }
  s.dirty = true;
  return false;
}
const spec::Registration reg({"palette_up", predicate, action, 10}, 28);
}  // namespace
}  // namespace palette_up

namespace shift_tab {
namespace {
bool predicate(const KeyEvent& k, const AppState&) {
  // Terminals report Shift+Tab either as a key of its own or as Tab with the Shift modifier; both
  // forms count.
  return is(k, K::BackTab) || (is(k, K::Tab) && has(k.modifiers, tui::KeyModifiers::Shift));
}
bool action(const KeyEvent&, AppState& s) {
  pend_toggle_mode(s);
  return false;
}
const spec::Registration reg({"shift_tab_mode", predicate, action, 10}, 29);
}  // namespace
}  // namespace shift_tab

namespace palette_complete {
namespace {
bool predicate(const KeyEvent& k, const AppState& s) {
  return is(k, K::Tab) && !s.palette_matches.empty();
}
bool action(const KeyEvent&, AppState& s) {
  // The qualifier is needed: inside this namespace the bare name finds the namespace
  // palette_complete, not the function.
  keymap::palette_complete(s);
  s.dirty = true;
  return false;
}
const spec::Registration reg({"palette_complete", predicate, action, 10}, 30);
}  // namespace
}  // namespace palette_complete

namespace palette_enter {
namespace {
bool predicate(const KeyEvent& k, const AppState& s) {
  return is(k, K::Enter) && without_shift(k) && !s.palette_matches.empty();
}
bool action(const KeyEvent&, AppState& s) {
  // Has to come before the composer is read, so that whatever the flush puts there is part of the
  // text tested and sent.
  paste_flush::flush_paste_burst_now(s);
  // Tests the text as typed, before completion can replace it. This path does not go through
  // slash_submit, so it records the prompt in the history itself.
  if (auto_route_next(composer_text(s))) {
    std::string text = s.composer.commit();
    s.history.add_prompt(std::move(text));
    pend_auto_route(s, true);
    s.dirty = true;
    return false;
  }
  keymap::palette_complete(s);
  // Committed after the completion, so the text sent is what the completion left in the composer
  // and not the typed beginning.
  std::string text = s.composer.commit();
  // /exit and a dropped path such as /tmp/a.png both begin with a slash too, so they must be
  // tested before the general slash case.
  if (text == "/exit") {
    pend_quit(s);
  } else if (enter_file_drop::try_handle_file_drop(text, s)) {
    // taken as a dropped file, before the slash test
  } else if (text.starts_with("/")) {
    // Through the same gate as a command sent without the list: during a turn only an admin
    // command runs.
    enter::slash_submit(s, std::move(text));
  } else {
    pend_submit(s, std::move(text));
  }
  s.dirty = true;
  return false;
}
const spec::Registration reg({"palette_enter", predicate, action, 10}, 31);
}  // namespace
}  // namespace palette_enter

namespace palette_down {
namespace {
bool predicate(const KeyEvent& k, const AppState& s) {
  return is(k, K::Down) && !s.palette_matches.empty();
}
bool action(const KeyEvent&, AppState& s) {
  const std::size_t n = s.palette_matches.size();
  // With n = 3 the selection goes 0, 1, 2 and then 0 again. No selection or an index past the end
  // starts at the first row.
  if (s.palette_selected && *s.palette_selected + 1 < n) {
    s.palette_selected = *s.palette_selected + 1;
  } else {
    s.palette_selected = 0;
  }
  s.dirty = true;
  return false;
}
const spec::Registration reg({"palette_down", predicate, action, 10}, 33);
}  // namespace
}  // namespace palette_down

namespace shift_enter {
namespace {
bool predicate(const KeyEvent& k, const AppState&) {
  return is(k, K::Enter) && has(k.modifiers, tui::KeyModifiers::Shift);
}
bool action(const KeyEvent&, AppState& s) {
  key::enter_handler::handle_shift_enter(s);
  return false;
}
const spec::Registration reg({"shift_enter", predicate, action, 20}, 34);
}  // namespace
}  // namespace shift_enter

namespace enter_force_send {
namespace {
bool predicate(const KeyEvent& k, const AppState& s) {
  // Read once, so that both paste checks below judge the same moment.
  const auto now = clock::now();
  // Enter on an empty composer during a turn, with something queued, means "do not wait". The
  // paste checks keep a line break that arrives inside pasted text from stopping the turn.
  return is(k, K::Enter) && without_shift(k) && !s.model_picker && !s.provider_picker &&
         !s.needs_input && s.busy && composer_empty(s) && !s.steer_queue.empty() &&
         !s.paste_guard.should_suppress_enter(now) && !s.paste_burst.enter_inserts_newline(now);
}
bool action(const KeyEvent&, AppState& s) {
  // The queue itself is left as it is; this action stops the turn and says so, but sends nothing.
  interrupt_turn();
  toast(s, "Interrupted \u2014 sending queued message now", 40);
  s.dirty = true;
  return false;
}
const spec::Registration reg({"enter_force_send", predicate, action, 25}, 35);
}  // namespace
}  // namespace enter_force_send

namespace enter {

// Runs a slash command from either Enter path. The text must start with a slash once blanks are
// trimmed, which both callers check first; the substr(1) below relies on it.
void slash_submit(AppState& s, std::string text) {
  if (s.busy) {
    const std::string_view t = trimmed(text);
    // The command's name: the first word without its slash.
    const std::string_view name = t.substr(1, t.find_first_of(" \t\n") - 1);
    if (!is_admin_command(name)) {
      // The caller has already committed the text, so a blocked command is put back for the user
      // to send later.
      s.composer.set_text(text);
      toast(s, "Blocked during turn \u2014 wait or use an admin command", 40);
      s.dirty = true;
      return;
    }
    interrupt_turn();
  }
  // Reached when the command is let through, so a blocked one leaves no row. It takes text before
  // the last branch below moves it away.
  s.history.add_prompt(text);
  // A view into text: it must not be read after the move in the last branch.
  const std::string_view t = trimmed(text);
  // The whole trimmed text is compared, so "/model x" with an argument does not open the picker.
  if (t == "/models" || t == "/model") {
    pend_open_model_picker(s);
  } else if (t == "/provider") {
    pend_open_provider_picker(s);
  } else if (auto_route_next(t)) {
    pend_auto_route(s, true);
  } else {
    pend_slash(s, std::move(text));
  }
  s.dirty = true;
}

namespace {
bool predicate(const KeyEvent& k, const AppState& s) {
  return is(k, K::Enter) && without_shift(k) && !s.model_picker && !s.provider_picker;
}
bool action(const KeyEvent&, AppState& s) {
  // A waiting question takes whatever the composer holds, before any other reading of it: even
  // "/exit" is sent as the answer here.
  if (s.needs_input) {
    std::string text = s.composer.commit();
    auto question = std::move(*s.needs_input);
    s.needs_input.reset();
    send_needs_input_reply(question, std::move(text));
    s.dirty = true;
    return false;
  }
  // Text is the one outcome that goes on to commit; for the other two the key is already dealt
  // with.
  switch (key::enter_handler::handle_enter(s)) {
    case key::EnterOutcome::Empty:
      s.composer.idle = true;
      s.composer.steer = false;
      s.dirty = true;
      return false;
    case key::EnterOutcome::NewlineInserted:
      return false;
    case key::EnterOutcome::Text:
      break;
  }
  std::string text = s.composer.commit();
  if (text == "/exit") {
    pend_quit(s);
  } else if (enter_file_drop::try_handle_file_drop(text, s)) {
    // the file became the pending prompt (or a toast)
  } else if (trimmed(text).starts_with("/")) {
    // Leading blanks are ignored in this test, so "  /model" is a command as well.
    slash_submit(s, std::move(text));
  } else {
    // Skips a repeat of the newest entry: after a, b, sending b again adds nothing, while sending
    // a gives a, b, a. Commands and dropped files do not get this far.
    if (s.input_history.empty() || s.input_history.back() != text) s.input_history.push_back(text);
    // Ends any browsing, so the next Up starts again from the newest entry.
    s.history_idx.reset();
    s.auto_scroll = true;
    if (s.busy) {
      // During a turn the text is queued, not submitted, and composer.steer picks the tier. Each
      // branch moves text away, so nothing after them may use it.
      if (s.composer.steer) {
        s.push_steer(std::move(text), SteerTier::Steer);
        toast(s, "Steer \u2014 sends after next tool", 40);
      } else {
        s.push_steer(std::move(text), SteerTier::Queued);
        toast(s, "Queued \u2014 sends after response", 40);
      }
    } else {
      pend_submit(s, std::move(text));
    }
  }
  s.dirty = true;
  return false;
}
const spec::Registration reg({"enter", predicate, action, 30}, 36);
}  // namespace
}  // namespace enter

namespace ctrl_d_exit {
namespace {
bool predicate(const KeyEvent& k, const AppState& s) {
  return is_ctrl_char(k, U'd') && composer_empty(s);
}
bool action(const KeyEvent&, AppState& s) {
  // The end-of-input key of a shell: leave, as /exit does; a running turn is stopped first.
  if (s.busy) interrupt_turn();
  s.should_quit = true;
  s.dirty = true;
  return false;
}
const spec::Registration reg({"ctrl_d_exit", predicate, action, 30}, 37);
}  // namespace
}  // namespace ctrl_d_exit

namespace f_keys {
namespace {
bool predicate(const KeyEvent& k, const AppState& s) {
  // The lower bound of 1 also keeps the n - 1 in the action from wrapping round.
  return is(k, K::F) && k.code.n >= 1 && k.code.n <= 4 && s.suggestions &&
         !s.suggestions->empty() && !draw_ui::suppress_reason(s);
}
bool action(const KeyEvent& k, AppState& s) {
  const std::size_t n = k.code.n - 1u;
  // F4 with three suggestions gives index 3, which is out of range: nothing is sent and the list
  // stays.
  if (n < s.suggestions->size()) {
    // Copied out first, because the reset on the next line destroys the list.
    std::string text = (*s.suggestions)[n];
    s.suggestions.reset();
    s.auto_scroll = true;
    pend_submit(s, std::move(text));
  }
  s.dirty = true;
  return false;
}
const spec::Registration reg({"f_key_suggestions", predicate, action, 5}, 18);
}  // namespace
}  // namespace f_keys

namespace char_input {
namespace {
bool predicate(const KeyEvent& k, const AppState&) { return is(k, K::Char) && at_most_shift(k); }
bool action(const KeyEvent& k, AppState& s) {
  // Typing drops the offered suggestions, so an F-key pressed afterwards has nothing to submit.
  s.suggestions.reset();
  key::char_handler::handle_char_input(s, k.code.ch);
  return false;
}
const spec::Registration reg({"char_input", predicate, action, 50}, 48);
}  // namespace
}  // namespace char_input

namespace backspace {
namespace {
bool predicate(const KeyEvent& k, const AppState&) { return is(k, K::Backspace); }
bool action(const KeyEvent&, AppState& s) {
  key::backspace_handler::handle_backspace(s);
  return false;
}
const spec::Registration reg({"backspace", predicate, action, 50}, 51);
}  // namespace
}  // namespace backspace

namespace ctrl_s_stash {
namespace {
namespace stash = rendering::tui_prefs::stash;
bool predicate(const KeyEvent& k, const AppState&) { return is_ctrl_char(k, U's'); }
bool action(const KeyEvent&, AppState& s) {
  // One key for both directions: text in the composer is stashed, replacing an earlier stash, and
  // an empty composer gets the stash back. With neither, only a redraw is asked for.
  if (!composer_empty(s)) {
    std::string text = s.composer.commit();
    stash::save_composer_stash(text);
    s.composer_stash = std::move(text);
    toast(s, "Draft stashed", 40);
  } else if (s.composer_stash) {
    std::string text = std::move(*s.composer_stash);
    s.composer_stash.reset();
    s.composer.set_text(text);
    // Clears the saved copy as well, so it does not keep a draft that is back in the composer.
    stash::save_composer_stash(std::nullopt);
    toast(s, "Draft restored", 40);
  }
  s.dirty = true;
  return false;
}
const spec::Registration reg({"ctrl_s_stash", predicate, action, 50}, 52);
}  // namespace
}  // namespace ctrl_s_stash

}  // namespace vesk::repl::loop::run::keymap::bindings
