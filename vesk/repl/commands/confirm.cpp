/*
 * Asks yes-or-no questions in two ways: by a single key from a receiver, or by a typed line
 * compared with a list of yes words. One callback shared by the whole process, set while a
 * QuestionHook lives, runs before the key is awaited so that the question can be shown first. The
 * typed-line reader does not run it itself.
 */
#include "vesk/repl/commands/confirm.h"

#include <algorithm>

#include "vesk/repl/input/input.h"
#include "vesk/util/plain_text.h"

namespace vesk::repl::commands::confirm {

namespace {
std::function<void()>& hook() {
  static std::function<void()> show;
  return show;
}
}  // namespace

QuestionHook::QuestionHook(std::function<void()> show) { hook() = std::move(show); }
// Empties the slot and does not restore an earlier hook, so hooks do not nest.
QuestionHook::~QuestionHook() { hook() = nullptr; }
void before_question() {
  if (hook()) hook()();
}

Result<bool> confirm_key(KeyReceiver* receiver) {
  before_question();
  KeySource keys(receiver);
  for (;;) {
    auto ev = keys.next();
    if (!ev) return fail(std::move(ev.error()));
    const auto* key = std::get_if<tui::KeyEvent>(&*ev);
    // Without this, letting go of the Enter that sent the command could count as a no.
    if (!key || key->kind == tui::KeyEventKind::Release) continue;
    if (tui::has(key->modifiers, tui::KeyModifiers::Control) ||
        tui::has(key->modifiers, tui::KeyModifiers::Alt)) {
      continue;
    }
    const tui::KeyCode& c = key->code;
    if (c.kind == tui::KeyCode::Kind::Char && (c.ch == 'y' || c.ch == 'Y')) return true;
    if ((c.kind == tui::KeyCode::Kind::Char && (c.ch == 'n' || c.ch == 'N')) ||
        c.kind == tui::KeyCode::Kind::Enter || c.kind == tui::KeyCode::Kind::Esc) {
      return false;
    }
  }
}

Result<bool> read_answer_line(std::initializer_list<std::string_view> yes_words) {
  input::handover::Scope scope;
  auto line = input::handover::read_line();
  if (!line) return fail(Error::io_message("end of input"));
  const std::string_view answer = util::trim_space(*line);
  // The match is exact after trimming, so case matters and an unlisted answer means no; only end
  // of input is an error.
  return std::ranges::find(yes_words, answer) != yes_words.end();
}

}  // namespace vesk::repl::commands::confirm
