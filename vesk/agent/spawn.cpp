/*
 * Runs one agent from configuration to outcome, blocking the caller while a drain task reads the
 * engine's events. The engine gets the sending end of a channel and the drain the receiving end;
 * once the turn is over the engine is destroyed, the drain joined and its text folded with the
 * turn's result. Progress goes to a session sender kept in a global behind a mutex.
 */
#include "vesk/agent/spawn.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>

#include "vesk/agent/drain.h"
#include "vesk/agent/setup.h"
#include "vesk/tool/files/read_state.h"

namespace vesk::agent::spawn {
namespace {
std::mutex g_mutex;
std::optional<repl::EngineEventSender> g_tx;

// Each agent engine keeps its own file-tool memory, apart from the parent's and its siblings'
// (numbers well above any the program's own engines take).
std::uint64_t next_engine_scope() {
  static std::atomic<std::uint64_t> next{1ULL << 40};
  return next.fetch_add(1);
}
}  // namespace

void set_parent_ui_tx(repl::EngineEventSender tx) {
  std::lock_guard lock(g_mutex);
  g_tx = std::move(tx);
}

std::optional<repl::EngineEventSender> parent_ui_tx() {
  std::lock_guard lock(g_mutex);
  // A copy made under the lock, so an agent keeps the sender it started with even if another is
  // set later.
  return g_tx;
}

Result<AgentOutcome> spawn_in_process(const SpawnConfig& cfg) {
  AgentRecord rec = AgentRecord::make(id::new_agent_id(), cfg.label, cfg.provider, cfg.model);
  auto opened = log::EventSink::open(rec.id);
  if (!opened) {
    return std::unexpected(Error::cli(fmt::format("agent log sink: {}", opened.error().display())));
  }
  std::shared_ptr<log::EventSink> sink = std::move(*opened);
  const std::string prompt_line = "prompt: " + cfg.prompt;
  (void)sink->append(log::LogEvent{log::LogEvent::Text{prompt_line}});

  auto built = setup::build_engine(cfg);
  if (!built) return std::unexpected(built.error());
  std::unique_ptr<engine::Engine> eng = std::move(*built);
  auto [embed_tx, embed_rx] = rt::make_channel<engine::EmbedEvent>(0);
  eng->set_embed_sender(std::move(embed_tx));
  const std::uint64_t scope_id = next_engine_scope();
  eng->set_call_context([scope_id]() -> engine::CallContext::Runner {
    // Captures the id by value, so the runner keeps no reference to this stack frame. The turn
    // below enters the same scope directly.
    return [scope_id](const std::function<void()>& f) {
      tool::state::EngineScope scope(scope_id);
      f();
    };
  });

  session::Session session = setup::build_session(cfg);

  const UiSender ui = parent_ui_tx();
  emit::emit_status(ui, rec, "Starting\u2026", AgentPhase::Starting);
  rec.phase = AgentPhase::Running;
  emit::emit_status(ui, rec, "Running\u2026", AgentPhase::Running);

  // Started before the turn, so progress is forwarded while the engine is still working.
  auto drain_task = drain::spawn_drain(sink, ui, rec.id, rec.label, std::move(embed_rx));

  TurnResult turn = [&] {
    tool::state::EngineScope scope(scope_id);
    return eng->run_turn(session, std::chrono::seconds(cfg.timeout_secs));
  }();
  // Must stay ahead of the join: a turn that ends without a done event leaves the drain waiting
  // for the close.
  eng.reset();  // closes the embed channel, so the drain ends

  auto drained = drain_task.join();
  if (!drained) {
    return std::unexpected(
        Error::cli(fmt::format("agent drain join: {}", drained.error().message)));
  }

  auto outcome = fold_outcome(turn, drained->text, sink, ui, rec, cfg.timeout_secs);
  // A time-out has already sent its status and result, so returning here avoids reporting it
  // twice.
  if (!outcome) return std::unexpected(outcome.error());
  rec.phase = outcome->phase;
  if (!outcome->error) {
    emit::emit_status(ui, rec, "Complete", rec.phase);
    emit::emit_result(ui, rec, outcome->summary, false);
  } else {
    emit::emit_status(ui, rec, *outcome->error, rec.phase);
    emit::emit_result(ui, rec, *outcome->error, true);
  }
  return outcome;
}

}  // namespace vesk::agent::spawn
