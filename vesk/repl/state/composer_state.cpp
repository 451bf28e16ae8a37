// The full-screen composer's text operations.
#include "vesk/repl/state/composer_state.h"

namespace vesk::repl {
namespace {

tui::TextArea fresh_textarea() {
  tui::TextArea t;
  t.set_cursor_style(tui::Style{});
  t.set_cursor_line_style(tui::Style{});
  return t;
}

}  // namespace

ComposerState::ComposerState() : textarea(fresh_textarea()) {}

std::string ComposerState::content() const { return textarea.text(); }

std::string ComposerState::commit() {
  std::string text = content();
  textarea = fresh_textarea();
  idle = true;
  return text;
}

void ComposerState::clear() {
  textarea = fresh_textarea();
  idle = true;
}

void ComposerState::set_text(std::string_view text) {
  textarea = fresh_textarea();
  textarea.insert_str(text);
}

void ComposerState::insert_str(std::string_view text) { textarea.insert_str(text); }

}  // namespace vesk::repl
