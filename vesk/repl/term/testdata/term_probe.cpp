// Test program for the terminal layer: enters the full-screen modes, logs every decoded event
// (one line each, to the file named by --log), draws a small sample, and on keys exits (q),
// throws on a worker thread (t), panics (p), starts (c) or finishes (f) an output capture.
// Signals are left to the panic hook; the program simply waits for input.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "vesk/repl/term/capture.h"
#include "vesk/repl/term/guard.h"
#include "vesk/repl/term/init.h"
#include "vesk/tui/block.h"
#include "vesk/tui/input.h"
#include "vesk/tui/layout.h"
#include "vesk/tui/list.h"
#include "vesk/tui/paragraph.h"

using namespace vesk;

namespace {

// Drives the terminal layer by hand or from a test harness. After setup, main takes events one at
// a time from a channel that the input reader feeds; each is described, logged and drawn before
// its key is acted on, so the log holds the event even when the action ends the process. The
// descriptor here is shared by main and log_line, and stays -1 without a log file.
int log_fd = -1;

void log_line(const std::string& s) {
  std::string l = s + "\n";
  // Line and newline go out in one write call. The "!" uses the result, which a cast to void alone
  // does not do for compilers that warn about ignored results.
  if (log_fd >= 0) (void)!write(log_fd, l.data(), l.size());
}

void draw(tui::Terminal& term, const std::deque<std::string>& recent) {
  (void)term.draw([&](tui::Frame& f) {
    // Three rows hold one line of help between two borders; the events take the rest.
    auto rows = tui::split(f.area(), tui::Direction::Vertical,
                           {tui::Constraint::length(3), tui::Constraint::min(0)});
    tui::Paragraph(tui::Text::raw("q quit  t throw  p panic  c capture  f finish"))
        .with_block(tui::Block()
                        .with_borders(tui::Borders::All)
                        .with_border_type(tui::BorderType::Rounded)
                        .with_title(tui::Line(" vesk probe ")))
        .render(rows[0], f.buffer());
    std::vector<tui::ListItem> items;
    for (const std::string& s : recent) items.push_back({tui::Line(s), {}});
    tui::List(items)
        .with_block(tui::Block().with_borders(tui::Borders::All).with_title(tui::Line(" events ")))
        .render(rows[1], f.buffer());
  });
}

}  // namespace

int main(int argc, char** argv) {
  // Stopping one short of argc keeps argv[i + 1] valid, so a trailing --log without a name is
  // ignored.
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--log") == 0)
      log_fd = open(argv[i + 1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  // Declared before the terminal, so it is destroyed after it on each return from main, including
  // the failed start below.
  repl::term::TerminalGuard guard;
  auto term = repl::term::init_terminal();
  if (!term) {
    std::fprintf(stderr, "probe: %s\n", term.error().message().c_str());
    return 1;
  }
  auto [tx, rx] = rt::unbounded_channel<tui::Event>();
  tui::InputReader reader(STDIN_FILENO, repl::term::terminal_fd(), tx);
  std::optional<repl::term::StdoutCapture> capture;
  std::deque<std::string> recent;
  draw(*term, recent);
  log_line("pid " + std::to_string(getpid()));
  log_line("ready");
  while (true) {
    auto ev = rx.recv();
    if (!ev) break;
    std::string d = tui::describe(*ev);
    log_line(d);
    recent.push_back(d);
    // Keeps the newest 20 events: the 21st push drops the oldest.
    if (recent.size() > 20) recent.pop_front();
    draw(*term, recent);
    // The error event has already been logged and drawn when the loop ends here.
    if (std::holds_alternative<tui::ReadErrorEvent>(*ev)) break;
    const auto* k = std::get_if<tui::KeyEvent>(&*ev);
    if (k == nullptr || k->code.kind != tui::KeyCode::Kind::Char) continue;
    switch (k->code.ch) {
      case 'q':
        reader.stop();
        log_line("bye");
        return 0;
      case 't':
        // The exception leaves the thread's function, which calls std::terminate; join does not
        // pass it on to main.
        std::thread([] { throw std::runtime_error("probe worker failed"); }).join();
        break;
      case 'p':
        // No break follows: the case counts on panic not returning, or control would run on into
        // the capture.
        repl::term::panic("probe panicked");
      case 'c':
        if (auto c = repl::term::StdoutCapture::start()) capture.emplace(std::move(*c));
        std::printf("captured line\n");
        // stdout is buffered, so the line is flushed while the capture is still in place.
        std::fflush(stdout);
        log_line(capture ? "capture started" : "capture failed");
        break;
      case 'f':
        if (capture) {
          std::string text = std::move(*capture).finish();
          // Finishing moves from the capture but leaves the optional engaged; the reset makes a
          // second "f" do nothing.
          capture.reset();
          log_line("captured " + std::to_string(text.size()) + " bytes");
        }
        break;
      default:
        break;
    }
  }
  return 0;
}
