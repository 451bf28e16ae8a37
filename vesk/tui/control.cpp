// Escape sequences and termios.
#include "vesk/tui/control.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>

namespace vesk::tui::control {

// Drives the terminal through a descriptor: escape sequences all go out through write_all, while
// raw mode and the window size use termios and ioctl. Raw mode state is shared by enable, disable
// and the signal-time restore; the first two take raw_mutex, the last relies on the atomics alone.
// Window changes travel from the SIGWINCH handler through a pipe to whoever reads the descriptor
// from resize_notifier.
std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::error_code(errno, std::generic_category());
    }
    // write may accept only part of the bytes, so the loop goes on with the rest.
    bytes.remove_prefix(std::size_t(n));
  }
  return {};
}

std::error_code enter_alternate_screen(int fd) { return write_all(fd, kEnterAlternateScreen); }
std::error_code leave_alternate_screen(int fd) { return write_all(fd, kLeaveAlternateScreen); }
std::error_code enable_bracketed_paste(int fd) { return write_all(fd, kEnableBracketedPaste); }
std::error_code disable_bracketed_paste(int fd) { return write_all(fd, kDisableBracketedPaste); }
std::error_code enable_mouse_capture(int fd) { return write_all(fd, kEnableMouseCapture); }
std::error_code disable_mouse_capture(int fd) { return write_all(fd, kDisableMouseCapture); }
std::error_code push_keyboard_flags(int fd) { return write_all(fd, kPushKeyboardFlags); }
std::error_code pop_keyboard_flags(int fd) { return write_all(fd, kPopKeyboardFlags); }
std::error_code clear_screen(int fd) { return write_all(fd, kClearScreen); }
std::error_code clear_scrollback(int fd) { return write_all(fd, kClearScrollback); }
std::error_code reset_scroll_region(int fd) { return write_all(fd, kResetScrollRegion); }
std::error_code show_cursor(int fd) { return write_all(fd, kShowCursor); }
std::error_code hide_cursor(int fd) { return write_all(fd, kHideCursor); }

std::error_code set_scroll_region(int fd, std::uint16_t top, std::uint16_t bottom) {
  // The terminal counts rows from 1: top 0 and bottom 23 send ESC [1;24r.
  std::string s = "\x1b[" + std::to_string(top + 1) + ";" + std::to_string(bottom + 1) + "r";
  return write_all(fd, s);
}

std::error_code move_cursor(int fd, std::uint16_t col, std::uint16_t row) {
  // The row goes first in the sequence: col 4, row 2 sends ESC [3;5H.
  std::string s = "\x1b[" + std::to_string(row + 1) + ";" + std::to_string(col + 1) + "H";
  return write_all(fd, s);
}

namespace {

std::mutex raw_mutex;
termios saved_termios{};
std::atomic<int> raw_fd{-1};  // the descriptor raw mode was entered on, -1 when not raw
std::atomic<bool> have_saved{false};

}  // namespace

std::error_code enable_raw_mode(int fd) {
  std::lock_guard lock(raw_mutex);
  // A second enable must not read the settings again, or the raw state would replace the saved
  // one.
  if (raw_fd.load() >= 0) return {};
  termios t{};
  if (tcgetattr(fd, &t) != 0) return std::error_code(errno, std::generic_category());
  saved_termios = t;
  have_saved = true;
  cfmakeraw(&t);
  if (tcsetattr(fd, TCSANOW, &t) != 0) return std::error_code(errno, std::generic_category());
  // Set only after tcsetattr succeeds, so a failed enable leaves the mode off and can be repeated.
  raw_fd = fd;
  return {};
}

std::error_code disable_raw_mode() {
  std::lock_guard lock(raw_mutex);
  int fd = raw_fd.load();
  if (fd < 0) return {};
  // On failure raw_fd stays set, so a later call can try again.
  if (tcsetattr(fd, TCSANOW, &saved_termios) != 0)
    return std::error_code(errno, std::generic_category());
  raw_fd = -1;
  return {};
}

bool raw_mode_enabled() { return raw_fd.load() >= 0; }

void disable_raw_mode_signal_safe() {
  // Takes no lock, because the interrupted thread may hold raw_mutex. The exchange lets only one
  // caller claim the descriptor.
  int fd = raw_fd.exchange(-1);
  if (fd >= 0 && have_saved.load()) tcsetattr(fd, TCSANOW, &saved_termios);
}

std::optional<Size> size(int fd) {
  winsize ws{};
  // A reported size of zero columns or rows counts as unknown.
  if (ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return std::nullopt;
  return Size{ws.ws_col, ws.ws_row};
}

namespace {

int winch_pipe[2] = {-1, -1};

void on_winch(int) {
  // The interrupted code may be about to read errno, which write can change.
  int saved = errno;
  char b = 1;
  (void)!::write(winch_pipe[1], &b, 1);
  errno = saved;
}

}  // namespace

int resize_notifier() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The pipe comes before the handler, which writes to it. If pipe2 fails, no handler is
    // installed and this and later calls return -1. Being non-blocking, a full pipe cannot stall
    // the handler.
    if (pipe2(winch_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = on_winch;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &sa, nullptr);
  });
  return winch_pipe[0];
}

}  // namespace vesk::tui::control
