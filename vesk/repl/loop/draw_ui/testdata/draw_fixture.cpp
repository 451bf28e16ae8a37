// Test program: draws a fixture state of the full-screen session (think line, status bar and a
// diff in the transcript) through the toolkit's terminal, writes "ready" to the file named by
// --log after the first frame, redraws on every key or resize and leaves on "q".
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "vesk/repl/loop/draw_ui/draw_ui.h"
#include "vesk/repl/loop/draw_ui/testdata/fixtures.h"
#include "vesk/repl/term/guard.h"
#include "vesk/repl/term/init.h"
#include "vesk/tui/input.h"

using namespace vesk;

int main(int argc, char** argv) {
  int log_fd = -1;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--log") == 0)
      log_fd = open(argv[i + 1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  auto log_line = [&](const std::string& s) {
    std::string l = s + "\n";
    if (log_fd >= 0) (void)!write(log_fd, l.data(), l.size());
  };
  repl::term::TerminalGuard guard;
  auto term = repl::term::init_terminal();
  if (!term) {
    std::fprintf(stderr, "draw_fixture: %s\n", term.error().message().c_str());
    return 1;
  }
  repl::AppState state = repl::loop::draw_ui::fixtures::thinking_with_diff();
  auto draw = [&] {
    (void)term->draw([&](tui::Frame& f) {
      repl::loop::draw_ui::draw_ui(f, state, repl::loop::draw_ui::fixtures::kNow);
    });
  };
  auto [tx, rx] = rt::unbounded_channel<tui::Event>();
  tui::InputReader reader(STDIN_FILENO, repl::term::terminal_fd(), tx);
  draw();
  log_line("ready");
  while (auto ev = rx.recv()) {
    if (std::holds_alternative<tui::ReadErrorEvent>(*ev)) break;
    const auto* k = std::get_if<tui::KeyEvent>(&*ev);
    if (k != nullptr && k->code.kind == tui::KeyCode::Kind::Char && k->code.ch == 'q') break;
    draw();
  }
  reader.stop();
  log_line("bye");
  return 0;
}
