// The full-screen composer: the toolkit's multi-line text area plus the flags the chrome and the
// Enter handling read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vesk/tui/textarea.h"

namespace vesk::repl {

struct ComposerState {
  // One empty line; both cursor styles plain, the widget draws its own caret.
  ComposerState();

  tui::TextArea textarea;
  // The chrome draws "▎ " while set, "❯ " otherwise.
  bool idle = true;
  // Enter during a turn queues a steer (set) or a follow-up (clear).
  bool steer = false;
  // Grey completion text after the cursor; cleared when the composer is cleared or committed, on
  // Esc, on typed characters and on palette completion.
  std::optional<std::string> ghost_hint;

  // The lines joined with "\n".
  std::string content() const;
  // The text; then a fresh text area and `idle` set.
  std::string commit();
  void clear();
  // A fresh text area holding `text`, cursor at its end; flags unchanged.
  void set_text(std::string_view text);
  void insert_str(std::string_view text);
};

}  // namespace vesk::repl
