// Fixture states of the full-screen session for the frame goldens, the tmux program and the
// frame benchmark.
#pragma once

#include <chrono>
#include <string>

#include "vesk/repl/state/app_state.h"

namespace vesk::repl::loop::draw_ui::fixtures {

inline const Instant kNow{std::chrono::hours(100)};

// The identity and chrome every fixture shares.
inline AppState base() {
  AppState s;
  s.mode_label = "[BUILD]";
  s.model = "claude-sonnet-4";
  s.provider = "anthropic";
  s.cwd = "/work/proj";
  s.git_branch = "main";
  s.auto_scroll = true;
  s.last_usage.input_tokens = 45678;
  s.last_usage.context_window = 200000;
  s.last_usage.cache_read_tokens = 40000;
  return s;
}

inline void answer(AppState& s, const std::string& text) {
  s.history.add_model_delta(text);
  s.history.finish_last_model_response();
}

inline const char* kDiff =
    "--- a/greet.py\n"
    "+++ b/greet.py\n"
    "@@ -1,3 +1,3 @@\n"
    " def greet(name):\n"
    "-    print('hi ' + name)\n"
    "+    print(f'hello {name}')\n"
    " greet('you')\n";

// A conversation with a prompt, an answer with a bullet and code, a read and an edit with a diff.
inline void conversation(AppState& s) {
  s.history.add_prompt("rename the greeting");
  answer(s, "I'll look at the file first.\n- it prints **hi**\n```py\nprint('x')\n```");
  s.history.add_tool_result("read", "greet.py", "def greet(name):\n    print('hi ' + name)\n",
                            false);
  s.history.add_tool_result("edit", "greet.py", kDiff, false);
}

// Thinking, with the status bar's chip and a diff in the transcript.
inline AppState thinking_with_diff() {
  AppState s = base();
  conversation(s);
  s.busy = true;
  s.turn_started = kNow - std::chrono::seconds(75);
  s.thinking_bytes = 1200;
  s.composer.steer = true;
  return s;
}

}  // namespace vesk::repl::loop::draw_ui::fixtures
