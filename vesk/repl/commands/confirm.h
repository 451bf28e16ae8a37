// Yes-or-no questions of the commands: as keys in the full-screen session, as one typed line
// in line mode.
#pragma once

#include <functional>
#include <string_view>

#include "vesk/repl/commands/commands.h"

namespace vesk::repl::commands::confirm {

// While one lives, a question about to wait for its answer first calls `show`, so the
// full-screen session can put what the command printed so far, the question included, on the
// screen. One at a time, on the thread that runs commands.
class QuestionHook {
 public:
  explicit QuestionHook(std::function<void()> show);
  ~QuestionHook();
  QuestionHook(const QuestionHook&) = delete;
  QuestionHook& operator=(const QuestionHook&) = delete;
};
void before_question();

// "y" or "Y" says yes; "n", "N", Enter and Esc say no; keys with Control or Alt and everything
// else are passed over. Without a receiver the keys are read from the terminal itself.
Result<bool> confirm_key(KeyReceiver* receiver);
// One line through the input hand-over, trimmed; true when it is one of `yes_words`.
Result<bool> read_answer_line(std::initializer_list<std::string_view> yes_words);

}  // namespace vesk::repl::commands::confirm
