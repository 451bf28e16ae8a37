// Terminal modes of the full-screen session.
#include "vesk/repl/term/init.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "vesk/tui/control.h"

namespace vesk::repl::term {

namespace ctl = tui::control;

namespace {

std::atomic<int> tty_fd{-2};  // -2: not taken yet
std::mutex tty_mutex;

// Steps 1 to 3 of the restore (before raw mode goes) and step 5 (after). The cursor is shown
// again too: frames hide it, and a shell left without one is as broken as one left raw.
constexpr char kRestoreBefore[] = "\x1b[?2004l\x1b[?1006l\x1b[?1002l\x1b[?1000l\x1b[<u";
constexpr char kRestoreAfter[] = "\x1b[?1049l\x1b[?25h";

void write_raw(int fd, const char* s, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, s, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    s += w;
    n -= std::size_t(w);
  }
}

}  // namespace

int terminal_fd() {
  int fd = tty_fd.load();
  if (fd != -2) return fd;
  std::lock_guard lock(tty_mutex);
  fd = tty_fd.load();
  if (fd == -2) {
    fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    tty_fd.store(fd < 0 ? -1 : fd);
  }
  return tty_fd.load();
}

Result<void> purge_screen() {
  const int fd = terminal_fd();
  if (std::error_code ec = ctl::clear_scrollback(fd)) return std::unexpected(Error::io(ec));
  if (std::error_code ec = ctl::clear_screen(fd)) return std::unexpected(Error::io(ec));
  if (std::error_code ec = ctl::move_cursor(fd, 0, 0)) return std::unexpected(Error::io(ec));
  return {};
}

Result<tui::Terminal> init_terminal() {
  const int fd = terminal_fd();
  if (fd < 0) return std::unexpected(Error::io(EBADF));
  if (std::error_code ec = ctl::enter_alternate_screen(fd)) return std::unexpected(Error::io(ec));
  if (std::error_code ec = ctl::enable_raw_mode(fd)) return std::unexpected(Error::io(ec));
  (void)ctl::enable_bracketed_paste(fd);
  (void)ctl::enable_mouse_capture(fd);
  // A terminal that does not know the flags ignores them; the decoder needs none of them.
  (void)ctl::push_keyboard_flags(fd);
  if (Result<void> r = purge_screen(); !r) return std::unexpected(r.error());
  tui::Terminal t(std::make_unique<tui::FdBackend>(fd));
  if (std::error_code ec = t.clear()) return std::unexpected(Error::io(ec));
  return t;
}

Result<void> restore_terminal() {
  const int fd = terminal_fd();
  (void)ctl::disable_bracketed_paste(fd);
  (void)ctl::disable_mouse_capture(fd);
  (void)ctl::pop_keyboard_flags(fd);
  (void)ctl::disable_raw_mode();
  (void)ctl::leave_alternate_screen(fd);
  (void)ctl::show_cursor(fd);
  return {};
}

void restore_terminal_signal_safe() {
  const int fd = tty_fd.load();
  if (fd >= 0) write_raw(fd, kRestoreBefore, sizeof kRestoreBefore - 1);
  ctl::disable_raw_mode_signal_safe();
  if (fd >= 0) write_raw(fd, kRestoreAfter, sizeof kRestoreAfter - 1);
}

}  // namespace vesk::repl::term
