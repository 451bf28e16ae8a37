// The redraw tick, the redraw rule and the synchronized frame.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>

#include "vesk/log/console.h"
#include "vesk/provider/sampling.h"
#include "vesk/repl/loop/draw_ui/draw_ui.h"
#include "vesk/repl/loop/run/run.h"
#include "vesk/repl/term/init.h"
#include "vesk/util/notice.h"

namespace vesk::repl::loop::run {

namespace tick_handler {

// A toast leaves on the call that finds its counter at 1 or lower. One pushed with 40 therefore
// lasts 40 calls, and the first of them comes at the end of the same tick that pushed it.
void age_toasts(AppState& s) {
  std::erase_if(s.toasts, [](Toast& t) {
    const bool gone = t.ticks_left <= 1;
    if (t.ticks_left > 0) --t.ticks_left;
    return gone;
  });
}

void handle_tick(AppState& s, Clock::time_point now) {
  if (s.folder_modal && s.folder_modal->tick_cursor(now)) s.dirty = true;
  if (s.busy) {
    ++s.spinner_ticks;
    s.dirty = true;
  }
  for (auto& line : util::notice::drain()) {
    s.history.add_system_info(std::move(line));
    s.dirty = true;
  }
  for (auto& line : provider::route_log::drain()) {
    s.toasts.push_back(Toast{std::move(line), 40});
    s.dirty = true;
  }
  // Stays at 0.0 when no turn has started, so console lines are still shown, prefixed "+0.0s".
  const float elapsed =
      s.turn_started ? std::chrono::duration<float>(now - *s.turn_started).count() : 0.0f;
  for (auto& line : log::console::drain::drain()) {
    s.toasts.push_back(Toast{fmt::format("+{:.1f}s  {}", elapsed, line), 60});
    s.dirty = true;
  }
  // Counted after the pushes above, so only removals by age_toasts can change the size. A mere
  // countdown does not cause a redraw.
  const std::size_t before = s.toasts.size();
  age_toasts(s);
  if (s.toasts.size() != before) s.dirty = true;  // a toast left the screen
}

}  // namespace tick_handler

namespace sync_output {

namespace {
// Loops because write may accept only part of the bytes, and retries when a signal interrupts it.
// Without a terminal descriptor it does nothing.
void write_all(std::string_view bytes) {
  const int fd = term::terminal_fd();
  if (fd < 0) return;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a failure here only costs the tear-free frame
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}
}  // namespace

Result<void> draw(tui::Terminal& terminal, AppState& s) {
  // Mode 2026 is synchronized output: a terminal that supports it holds back the display until the
  // closing sequence.
  write_all("\x1b[?2026h");
  if (std::error_code ec = terminal.draw([&](tui::Frame& f) { loop::draw_ui::draw_ui(f, s); })) {
    return fail(Error::io(ec));
  }
  write_all("\x1b[?2026l");
  return {};
}

}  // namespace sync_output

namespace render {

Result<void> render_if_dirty(tui::Terminal& terminal, AppState& s) {
  if (s.needs_clear) {
    s.needs_clear = false;
    if (std::error_code ec = terminal.clear()) return fail(Error::io(ec));
    // A cleared screen is blank, so a full frame is due even if no state changed.
    s.dirty = true;
  } else if (!s.dirty) {
    return {};
  }
  auto r = sync_output::draw(terminal, s);
  if (!r) return r;
  // Reset only after a successful draw, so a failed frame stays due.
  s.dirty = false;
  return {};
}

}  // namespace render

}  // namespace vesk::repl::loop::run
