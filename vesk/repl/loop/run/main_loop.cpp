// The session's one loop: terminal events, engine events, remote messages and the tick, in a
// rotation drawn afresh for every wait so that no busy source starves the others.
#include <unistd.h>

#include <algorithm>
#include <random>

#include "vesk/repl/loop/handle_engine_event/handle_engine_event.h"
#include "vesk/repl/loop/run/keymap/dispatch.h"
#include "vesk/repl/loop/run/keymap/handlers.h"
#include "vesk/repl/loop/run/run.h"
#include "vesk/repl/loop/run/wait.h"
#include "vesk/repl/rendering/tui_prefs.h"
#include "vesk/repl/term/init.h"

namespace vesk::repl::loop::run {

namespace event_poll {

// A missing, zero or negative setting gives 16 ms, and a positive one is raised to at least 8 ms:
// 3 becomes 8, while 100 stays 100.
std::chrono::milliseconds tick_period(std::optional<std::int64_t> ms) {
  if (!ms || *ms <= 0) return std::chrono::milliseconds(16);
  return std::chrono::milliseconds(std::max<std::int64_t>(*ms, 8));
}

EventPoller::EventPoller()
    : tick(tick_period(rendering::tui_prefs::io::get_int("status_refresh_ms"))) {
  auto [tx, rx] = rt::unbounded_channel<tui::Event>();
  events = std::move(rx);
  // The sending half moves into the forwarder, so the poller keeps only the receiving end.
  forwarder_.emplace(STDIN_FILENO, term::terminal_fd(), std::move(tx));
}

// Takes a ready receiver and starts no forwarder, so the destructor finds none to stop.
EventPoller::EventPoller(rt::Receiver<tui::Event> ev, std::chrono::milliseconds period)
    : tick(period), events(std::move(ev)) {}

EventPoller::~EventPoller() {
  events.close();
  if (forwarder_) forwarder_->stop();
}

}  // namespace event_poll

rt::Receiver<PhoneMessage> spawn_poller() {
  auto [tx, rx] = rt::unbounded_channel<PhoneMessage>();
  (void)tx;  // no remote bridge in this build: the sender goes at once
  // The move is spelled out because rx is a structured binding, which a return statement does not
  // move from by itself.
  return std::move(rx);
}

namespace wait {

// Draws uniformly from 0 to n - 1. n must be at least 1, since 0 - 1 wraps in an unsigned type.
// The generator is seeded once per thread and needs no lock.
std::size_t random_start(std::size_t n) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

}  // namespace wait

namespace main_loop {

void handle_mouse(AppState& s, const tui::MouseEvent& m) {
  using K = tui::MouseEvent::Kind;
  switch (m.kind) {
    case K::ScrollUp:
      // Scrolling up stops following the newest output. Scrolling down does not resume it here; a
      // left click on the jump hint does.
      s.auto_scroll = false;
      // Stops at the top: an offset of 2 becomes 0 instead of wrapping to a huge one.
      s.scroll = s.scroll >= 3 ? static_cast<std::uint16_t>(s.scroll - 3) : 0;
      s.dirty = true;
      return;
    case K::ScrollDown:
      // The sum is made in a wider type and capped before the cast, so 65534 becomes 65535 rather
      // than wrapping round to 1.
      s.scroll = static_cast<std::uint16_t>(std::min<unsigned>(s.scroll + 3u, 65535u));
      s.dirty = true;
      return;
    case K::Down:
      if (m.button == tui::MouseButton::Left && s.jump_hint_area &&
          s.jump_hint_area->contains(m.column, m.row)) {
        s.auto_scroll = true;
        s.dirty = true;
      }
      return;
    default:
      return;
  }
}

namespace {

std::string_view trim(std::string_view t) {
  const auto b = t.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  const auto e = t.find_last_not_of(" \t\r\n\v\f");
  return t.substr(b, e - b + 1);
}

bool palette_opener(const PendingAsync& p) {
  return p.get_if<PendingAsync::Slash>() || p.get_if<PendingAsync::AutoRoute>() ||
         p.get_if<PendingAsync::OpenModelPicker>() || p.get_if<PendingAsync::OpenProviderPicker>();
}

// One terminal event outside a turn; an error ends the loop.
Result<void> on_event(LoopContext& cx, const tui::Event& ev) {
  AppState& s = cx.state;
  if (const auto* k = std::get_if<tui::KeyEvent>(&ev)) {
    // Releases are not routed, or a terminal that reports them would run a binding twice for one
    // key press.
    if (k->kind != tui::KeyEventKind::Release) (void)keymap::dispatch::route(*k, s);
    if (s.pending && palette_opener(*s.pending)) {
      palette_sync::refresh(s);
      // Drawn now because the loop's own redraw comes only after the dispatch below has returned.
      if (auto r = render::render_if_dirty(cx.terminal, s); !r) return r;
    }
    if (s.pending) {
      PendingAsync action = std::move(*s.pending);
      // The slot is emptied before the dispatch, not after it: a slash command can put a
      // checkpoint restore there, and a later reset would lose it.
      s.pending.reset();
      auto r = submit::dispatch(cx, std::move(action));
      // A command that asked for a checkpoint restore leaves it pending: it is carried out now,
      // not when some later key happens to come.
      if (r && s.pending && s.pending->get_if<PendingAsync::RestoreCheckpoint>()) {
        PendingAsync restore = std::move(*s.pending);
        s.pending.reset();
        r = submit::dispatch(cx, std::move(restore));
      }
      return r;
    }
    return {};
  }
  if (const auto* m = std::get_if<tui::MouseEvent>(&ev)) {
    handle_mouse(s, *m);
  } else if (const auto* p = std::get_if<tui::PasteEvent>(&ev)) {
    paste_event::handle_explicit_paste(s, p->text);
  } else if (std::holds_alternative<tui::ResizeEvent>(ev)) {
    s.dirty = true;
  }
  return {};
}

}  // namespace

// Returns success once should_quit is set, and the first error from waiting, drawing, a dispatched
// action or a remote turn otherwise. The sources hold plain pointers into cx, its state and
// remote, which must outlive the call.
Result<void> run_loop(LoopContext& cx, rt::Receiver<PhoneMessage>& remote) {
  AppState& s = cx.state;
  palette_sources::use(cx.skills, &cx.session);
  wait::Sources src;
  src.terminal = &cx.poller.events;
  src.engine = &s.engine_rx;
  src.remote = &remote;
  src.tick = &cx.poller.tick;
  for (;;) {
    // Tested at the top of a pass, so the pass that set the flag still draws its last frame.
    if (s.should_quit) return {};
    if (cx.skills) cx.skills->poll_watcher();
    (void)paste_flush::flush_paste_if_due(s, Clock::now());
    wait::Ready ready = wait::next(src);
    if (auto* e = std::get_if<EngineEvent>(&ready)) {
      handle_engine_event(std::move(*e), s);
    } else if (std::holds_alternative<wait::TickDue>(ready)) {
      tick_handler::handle_tick(s);
      monitor_drain::drain(s, cx.session);
    } else if (auto* t = std::get_if<tui::Event>(&ready)) {
      if (auto r = on_event(cx, *t); !r) return r;
    } else if (auto* msg = std::get_if<PhoneMessage>(&ready)) {
      std::string text(trim(msg->text));
      if (!text.empty()) {
        submit::prepare_remote_submission(s, text, cx.session);
        // The submitted message is put on the screen first, as the turn below keeps this loop from
        // drawing until it returns.
        if (auto r = render::render_if_dirty(cx.terminal, s); !r) return r;
        if (auto r = engine_turn::run_engine_turn(cx, nullptr); !r) return r;
      }
    } else if (auto* err = std::get_if<Error>(&ready)) {
      return fail(std::move(*err));
    }
    // Runs after every kind of event, so the list follows the composer whatever changed it. It
    // comes before the draw because it may set dirty.
    palette_sync::refresh(s);
    if (auto r = render::render_if_dirty(cx.terminal, s); !r) return r;
  }
}

}  // namespace main_loop

}  // namespace vesk::repl::loop::run
