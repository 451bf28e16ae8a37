// Driving one engine turn: the turn runs on a task of its own while this task keeps applying
// keys and engine events and redrawing; then the turn's aftermath.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "vesk/engine/engine.h"
#include "vesk/engine/guards.h"
#include "vesk/repl/commands/distill_cmd.h"
#include "vesk/repl/loop/handle_engine_event/handle_engine_event.h"
#include "vesk/repl/loop/run/keymap/app.h"
#include "vesk/repl/loop/run/keymap/dispatch.h"
#include "vesk/repl/loop/run/keymap/handlers.h"
#include "vesk/repl/loop/run/run.h"
#include "vesk/repl/loop/run/switching/switching.h"
#include "vesk/repl/loop/run/wait.h"
#include "vesk/session/session.h"
#include "vesk/session/storage.h"
#include "vesk/util/rt/runtime.h"

namespace vesk::repl::loop::run {

namespace {

// Clears when asked, then draws when something changed; during a turn every handled event
// renders at once.
Result<void> render_now(tui::Terminal& terminal, AppState& s) {
  return render::render_if_dirty(terminal, s);
}

std::string command_name(std::string_view line) {
  const auto end = line.find_first_of(" \t\r\n\v\f");
  return std::string(line.substr(0, end));
}

// The engine starts its next round as soon as its tools have run, without waiting for this task
// to see their result; a steer moved into its inbox only then would miss that round. So a steer
// is handed to the inbox as soon as it is typed, and the engine takes it at its next round start,
// which is right after the next tool result. What the turn never took comes back at its end.
class SteerSync {
 public:
  explicit SteerSync(std::shared_ptr<engine::SteerQueue> inbox) : inbox_(std::move(inbox)) {}

  // Makes the inbox hold exactly the Steer items the queue holds now (the user may have typed
  // one, or taken them back).
  void sync(const AppState& s) {
    std::vector<std::string> want;
    for (const auto& i : s.steer_queue) {
      if (i.tier == SteerTier::Steer) want.push_back(i.text);
    }
    std::lock_guard lock(inbox_->mutex);
    for (auto it = forwarded_.begin(); it != forwarded_.end();) {
      auto w = std::find(want.begin(), want.end(), *it);
      if (w != want.end()) {
        want.erase(w);
        ++it;
        continue;
      }
      auto in = std::find(inbox_->texts.begin(), inbox_->texts.end(), *it);
      if (in != inbox_->texts.end()) inbox_->texts.erase(in);
      it = forwarded_.erase(it);
    }
    for (auto& t : want) {
      inbox_->texts.push_back(t);
      forwarded_.push_back(std::move(t));
    }
  }

  // At the end of the turn: the steers the engine took leave the queue; the others leave the
  // inbox and stay queued (the turn's end rejects them, so they are sent as the next prompt).
  void settle(AppState& s) {
    std::vector<std::string> untaken;
    {
      std::lock_guard lock(inbox_->mutex);
      for (const auto& f : forwarded_) {
        auto in = std::find(inbox_->texts.begin(), inbox_->texts.end(), f);
        if (in != inbox_->texts.end()) {
          inbox_->texts.erase(in);
          untaken.push_back(f);
        }
      }
    }
    for (const auto& f : forwarded_) {
      auto u = std::find(untaken.begin(), untaken.end(), f);
      if (u != untaken.end()) {
        untaken.erase(u);
        continue;
      }
      auto it = std::find_if(s.steer_queue.begin(), s.steer_queue.end(), [&](const SteerItem& i) {
        return i.tier == SteerTier::Steer && i.text == f;
      });
      if (it != s.steer_queue.end()) {
        s.steer_queue.erase(it);
        s.dirty = true;
      }
    }
    forwarded_.clear();
  }

  // A tool result: the queue's Steer items are the engine's now; those not handed over yet go
  // into the inbox.
  void on_tool_finished(AppState& s) {
    std::vector<std::string> steers = s.drain_tier(SteerTier::Steer);
    std::lock_guard lock(inbox_->mutex);
    for (auto& t : steers) {
      auto f = std::find(forwarded_.begin(), forwarded_.end(), t);
      if (f != forwarded_.end()) {
        forwarded_.erase(f);
      } else {
        inbox_->texts.push_back(std::move(t));
      }
    }
  }

 private:
  std::shared_ptr<engine::SteerQueue> inbox_;
  std::vector<std::string> forwarded_;
};

}  // namespace

namespace turn_input {

Result<void> on_terminal_event(const tui::Event& ev, AppState& s, tui::Terminal& terminal) {
  if (const auto* k = std::get_if<tui::KeyEvent>(&ev)) {
    if (k->kind == tui::KeyEventKind::Release) return {};
    (void)keymap::dispatch::route(*k, s);
    return render_now(terminal, s);
  }
  if (const auto* m = std::get_if<tui::MouseEvent>(&ev)) {
    main_loop::handle_mouse(s, *m);
    return render_now(terminal, s);
  }
  if (const auto* p = std::get_if<tui::PasteEvent>(&ev)) {
    // Text pasted while an answer streams is for the next message: it goes where a paste goes
    // between turns.
    paste_event::handle_explicit_paste(s, p->text);
    return render_now(terminal, s);
  }
  return {};  // resizes and focus changes wait for the end of the turn
}

Result<void> on_engine_event(EngineEvent ev, AppState& s, engine::Engine& engine,
                             tui::Terminal& terminal) {
  SteerSync sync(engine.steer_queue());
  if (ev.get_if<EngineEvent::ToolFinished>()) sync.on_tool_finished(s);
  handle_engine_event(std::move(ev), s);
  return render_now(terminal, s);
}

namespace {
Result<void> on_engine_event_synced(EngineEvent ev, AppState& s, SteerSync& sync,
                                    tui::Terminal& terminal) {
  if (ev.get_if<EngineEvent::ToolFinished>()) sync.on_tool_finished(s);
  handle_engine_event(std::move(ev), s);
  return render_now(terminal, s);
}
}  // namespace

}  // namespace turn_input

namespace turn_finish {

void finish(AppState& s, const Result<void>& result, bool interrupted) {
  if (s.reject_pending_steers()) s.dirty = true;
  s.busy = false;
  s.streaming = false;
  while (auto ev = s.engine_rx.try_recv()) handle_engine_event(std::move(*ev), s);
  // No question can wait any more: a dialog the turn left open answers nobody.
  s.permission_dialog.reset();
  if (interrupted && result) {
    // What streamed before the stop stays as it is; the turn neither failed nor completed.
    s.history.add_notice("Interrupted");
  } else if (result) {
    // A turn that streamed no text at all leaves its prompt as the last cell: that is an empty
    // answer as much as a response of blanks is.
    const bool nothing = !s.history.empty() && s.history.cells().back().is<Prompt>();
    if (s.history.last_response_is_empty() || nothing) {
      s.history.add_error("No response from model. Try /auto-route to switch providers.");
    }
  } else {
    s.history.add_error(result.error().display());
  }
  if (auto line = turn_metrics::line_for(s, s.turn_started, s.first_output_at, s.first_text_at);
      line && !interrupted) {
    s.history.add_system_info(std::move(*line));
  }
  s.turn_started.reset();
  s.first_output_at.reset();
  s.first_text_at.reset();
  s.thinking_bytes = 0;
  s.composer.idle = true;
  s.composer.steer = false;
  s.dirty = true;
}

}  // namespace turn_finish

namespace engine_turn {

Result<void> run_engine_turn(LoopContext& cx, const SlashContext* slash) {
  AppState& s = cx.state;
  engine::Engine& engine = cx.engine;
  session::Session& session = cx.session;
  // The automatic routing of a turn comes with the routing provider; without it the turn goes
  // to the provider in use.
  routing_apply::apply(engine, session);
  auto turn = rt::spawn(
      [&engine, &session](std::stop_token stop) { return engine.run_turn(session, stop); });
  wait::Sources src;
  src.terminal = &cx.poller.events;
  src.engine = &s.engine_rx;
  src.tick = &cx.poller.tick;
  src.turn = &turn;
  SteerSync steers(engine.steer_queue());
  for (;;) {
    // Typing during a turn goes through the same burst detector as between turns; what went
    // quiet reaches the composer here (the tick wakes the wait often enough for it).
    (void)paste_flush::flush_paste_if_due(s, Clock::now());
    wait::Ready ready = wait::next(src);
    Result<void> r;
    if (auto* t = std::get_if<tui::Event>(&ready)) {
      r = turn_input::on_terminal_event(*t, s, cx.terminal);
      steers.sync(s);
    } else if (auto* e = std::get_if<EngineEvent>(&ready)) {
      r = turn_input::on_engine_event_synced(std::move(*e), s, steers, cx.terminal);
    } else if (std::holds_alternative<wait::TickDue>(ready)) {
      tick_handler::handle_tick(s);
      r = render::render_if_dirty(cx.terminal, s);
    } else if (std::holds_alternative<wait::TurnDone>(ready)) {
      break;
    } else if (auto* err = std::get_if<Error>(&ready)) {
      r = fail(std::move(*err));
    }
    if (!r) {
      // Abandon the turn: its waits end at the stop request; the task finishes on its own.
      turn.abort();
      turn.wait();
      return r;
    }
  }
  // Events the engine sent before it finished still count for the steers it took.
  while (auto ev = s.engine_rx.try_recv()) {
    if (ev->get_if<EngineEvent::ToolFinished>()) steers.on_tool_finished(s);
    handle_engine_event(std::move(*ev), s);
  }
  steers.settle(s);
  auto joined = turn.join();
  Result<void> result =
      joined ? std::move(*joined) : Result<void>(fail(Error::io_message(joined.error().message)));
  turn_finish::finish(s, result, engine.interrupted());
  // Line mode keeps every turn in the sessions directory; so does this session, in the same
  // file, so that /session and export find it after the exit. A failed save costs nothing now:
  // the next turn saves again.
  if (auto dir = session::sessions_dir()) (void)session::save_to_dir(session, *dir);

  if (slash) {
    std::optional<PendingAsync> p = std::move(s.pending);
    s.pending.reset();
    if (p) {
      if (const auto* sl = p->get_if<PendingAsync::Slash>()) {
        if (keymap::is_admin_command(command_name(sl->line))) {
          pending_drain::slash_command::handle(cx, sl->line);
        } else {
          s.pending = std::move(p);
        }
      }
    }
  }
  auto_distill::after_turn(cx);
  return {};
}

}  // namespace engine_turn

namespace auto_distill {

void after_turn(LoopContext& cx) {
  AppState& s = cx.state;
  memory::MemoryRuntime* rt = cx.engine.memory();
  if (!rt || rt->auto_distill_disabled) return;
  // Distilling while the user is typing or has steers waiting would hold up their input.
  const bool idle = s.composer.content().empty() && s.steer_queue.empty();
  const std::uint64_t pressure = engine::helpers::context_pressure(cx.session);
  const std::uint64_t threshold = rt->distill_threshold;
  const std::uint64_t margin = rt->truncate_buffer;
  if (!idle || pressure < threshold) return;
  const auto outcome = commands::distill_cmd::core::distill_core(cx.engine);
  if (const auto* d = std::get_if<commands::distill_cmd::Distilled>(&outcome)) {
    window::free_window(cx.session, pressure, threshold, margin, d->turns);
  } else if (std::holds_alternative<commands::distill_cmd::Failed>(outcome)) {
    breaker::record_failure(cx.engine, s);
  }
}

namespace breaker {
void record_failure(engine::Engine& engine, AppState& s) {
  memory::MemoryRuntime* rt = engine.memory();
  if (!rt) return;
  ++rt->distill_failures;
  if (rt->distill_failures < rt->max_distill_failures) return;
  rt->auto_distill_disabled = true;
  s.history.add_system_info(fmt::format(
      "! auto-distill disabled after {} failures \u2014 run /distill manually to re-enable",
      rt->distill_failures));
  s.dirty = true;
}
}  // namespace breaker

namespace window {
void free_window(session::Session& session, std::uint64_t pressure, std::uint64_t threshold,
                 std::uint64_t margin, std::size_t turns) {
  // Settings near the top of the range must not wrap round and cut the conversation early.
  const std::uint64_t limit = threshold > UINT64_MAX - margin ? UINT64_MAX : threshold + margin;
  if (pressure < limit) return;
  session.truncate_oldest_distilled(turns,
                                    fmt::format("[{} turn(s) compacted \u2192 memory]", turns));
}
}  // namespace window

}  // namespace auto_distill

}  // namespace vesk::repl::loop::run
