// The full-screen session's main loop and what it drives: the event poller and redraw tick, the
// turn driver, submissions and their follow-ups, the deferred actions, the monitor drain and the
// completion list's sync.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vesk/repl/commands/command_registry.h"
#include "vesk/repl/state/app_state.h"
#include "vesk/skills/skills.h"
#include "vesk/tui/event.h"
#include "vesk/tui/input.h"
#include "vesk/tui/terminal.h"
#include "vesk/util/error.h"
#include "vesk/util/rt/channel.h"

namespace vesk::engine {
class Engine;
}
namespace vesk::session {
class Session;
}
namespace vesk::config {
struct AppConfig;
struct LoadedConfig;
}  // namespace vesk::config

namespace vesk::repl::loop::run {

using Clock = std::chrono::steady_clock;

// What the slash-command runner needs beside the state: present for typed submissions and their
// follow-ups, absent for image and remote ones.
struct SlashContext {
  const config::AppConfig* config = nullptr;
};

namespace event_poll {

// The tick period in milliseconds for a `status_refresh_ms` value: 16 when absent or not above
// 0, at least 8 otherwise.
std::chrono::milliseconds tick_period(std::optional<std::int64_t> status_refresh_ms);

// A periodic tick whose first one is due at once; ticks that fall due while the owner is busy
// are delivered one after another afterwards, none is dropped.
class Tick {
 public:
  explicit Tick(std::chrono::milliseconds period, Clock::time_point start = Clock::now())
      : period_(period), next_(start) {}
  Clock::time_point next() const { return next_; }
  bool due(Clock::time_point now) const { return now >= next_; }
  void take() { next_ += period_; }
  std::chrono::milliseconds period() const { return period_; }

 private:
  std::chrono::milliseconds period_;
  Clock::time_point next_;
};

// The terminal events (from a reader over the terminal's descriptor) and the tick.
class EventPoller {
 public:
  // Reads the period from the interface preferences and starts the forwarder over standard
  // input.
  EventPoller();
  // Over a channel the caller fills (tests and benchmarks).
  EventPoller(rt::Receiver<tui::Event> events, std::chrono::milliseconds period);
  ~EventPoller();
  EventPoller(const EventPoller&) = delete;
  EventPoller& operator=(const EventPoller&) = delete;

  Tick tick;
  rt::Receiver<tui::Event> events;

 private:
  std::optional<tui::InputReader> forwarder_;
};

}  // namespace event_poll
using event_poll::EventPoller;

// Remote messages: a text each. The sender is dropped at once in this build, so the receiver is
// closed from the start.
struct PhoneMessage {
  std::string text;
};
rt::Receiver<PhoneMessage> spawn_poller();

// Everything the loop and the turn driver work on; owned by the session's start-up.
struct LoopContext {
  engine::Engine& engine;
  session::Session& session;
  AppState& state;
  tui::Terminal& terminal;
  EventPoller& poller;
  const config::AppConfig* config = nullptr;
  // The configuration with the files it came from; model and provider switches save into them.
  const config::LoadedConfig* loaded = nullptr;
  // The session's skills and user commands, which slash commands and completion read.
  skills::SkillRegistry* skills = nullptr;
  commands::CommandRegistry* user_commands = nullptr;
};

namespace main_loop {
// Runs until `should_quit`; a failed draw or clear ends it with that error.
Result<void> run_loop(LoopContext& cx, rt::Receiver<PhoneMessage>& remote);
// Wheel and the jump hint; every handled kind sets `dirty`.
void handle_mouse(AppState& s, const tui::MouseEvent& m);
}  // namespace main_loop
using main_loop::run_loop;

namespace tick_handler {
// The time-driven parts of the state at `now`.
void handle_tick(AppState& s, Clock::time_point now = Clock::now());
// Ages the toasts by one tick.
void age_toasts(AppState& s);
}  // namespace tick_handler

namespace sync_output {
// One frame inside a synchronized update.
Result<void> draw(tui::Terminal& terminal, AppState& s);
}  // namespace sync_output
namespace render {
// Clears when asked, then draws when something changed.
Result<void> render_if_dirty(tui::Terminal& terminal, AppState& s);
}  // namespace render

namespace engine_turn {
// One engine turn for the session's newest user message, with input and engine events applied
// and the screen redrawn while it runs; then its aftermath.
Result<void> run_engine_turn(LoopContext& cx, const SlashContext* slash);
}  // namespace engine_turn
namespace turn_input {
Result<void> on_terminal_event(const tui::Event& ev, AppState& s, tui::Terminal& terminal);
Result<void> on_engine_event(EngineEvent ev, AppState& s, engine::Engine& engine,
                             tui::Terminal& terminal);
}  // namespace turn_input
namespace turn_finish {
// `interrupted`: the user stopped the turn, which then ends with that notice instead of an
// empty-answer row or the metrics line.
void finish(AppState& s, const Result<void>& result, bool interrupted = false);
}  // namespace turn_finish

namespace submit {
void mark_streaming(AppState& s);
void prepare_submission(AppState& s, const std::string& text, session::Session& session);
void prepare_remote_submission(AppState& s, const std::string& text, session::Session& session);
// Runs the action the key left; only a failed draw is an error.
Result<void> dispatch(LoopContext& cx, PendingAsync action);
// "{prompt}  [image: {path}]" or the failure text, and the message the session gets.
Result<void> submit_image(LoopContext& cx, const std::string& path, const std::string& prompt);
}  // namespace submit

namespace pending_drain {
namespace slash_command {
void handle(LoopContext& cx, const std::string& line);
}
void after_command(LoopContext& cx);
void handle_open_model_picker(AppState& s, const engine::Engine& engine);
void handle_open_provider_picker(AppState& s, const engine::Engine& engine);
namespace toggle_mode {
void handle(engine::Engine& engine, AppState& s);
}
namespace rewind {
void handle(AppState& s, session::Session& session, engine::Engine& engine, std::size_t n);
}
namespace restore_checkpoint {
void handle(AppState& s, engine::Engine& engine, std::uint64_t n);
}
}  // namespace pending_drain

namespace auto_distill {
namespace breaker {
void record_failure(engine::Engine& engine, AppState& s);
}
namespace window {
void free_window(session::Session& session, std::uint64_t pressure, std::uint64_t threshold,
                 std::uint64_t margin, std::size_t turns);
}
// The distillation step after a turn; skipped while the engine has no memory runtime.
void after_turn(LoopContext& cx);
}  // namespace auto_distill

namespace monitor_drain {
void drain(AppState& s, session::Session& session);
}

namespace palette_sources {
// The skills and the working directory the composer's completions read.
void use(const skills::SkillRegistry* skills, const session::Session* session);
}  // namespace palette_sources

namespace palette_sync {
// Whether the composer's one line asks for completions.
bool line_counts(const AppState& s);
void refresh(AppState& s);
}  // namespace palette_sync

namespace palette_nav {
void complete(AppState& s);
void dismiss(AppState& s);
}  // namespace palette_nav

}  // namespace vesk::repl::loop::run
