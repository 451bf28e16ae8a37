#include "vesk/agent/worker.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <stop_token>
#include <thread>

#include "vesk/agent/abort.h"
#include "vesk/agent/drain.h"
#include "vesk/agent/setup.h"
#include "vesk/turn_events/embed.h"
#include "vesk/util/rt/channel.h"

namespace vesk::agent::worker {
namespace {

constexpr auto kIdlePoll = std::chrono::milliseconds(200);

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }

// `agent interrupt` in another process signals the worker with SIGUSR1. The handler only wakes
// a watcher thread, which cuts the running turn: its provider streams through the abort
// registry and the turn's own waits through its stop token.
struct Interrupts {
  int pipe_fds[2] = {-1, -1};
  std::mutex mutex;
  std::string id;
  std::optional<std::stop_source> turn;
  bool fired = false;  // during the current turn
};

Interrupts& interrupts() {
  static Interrupts* state = new Interrupts();  // outlives the watcher thread at exit
  return *state;
}

extern "C" void on_sigusr1(int) {
  const int saved = errno;
  const char byte = 1;
  (void)!::write(interrupts().pipe_fds[1], &byte, 1);
  errno = saved;
}

void watch_interrupts() {
  Interrupts& in = interrupts();
  char byte = 0;
  while (true) {
    const ssize_t n = ::read(in.pipe_fds[0], &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::string id;
    {
      std::lock_guard lock(in.mutex);
      if (!in.turn) continue;
      in.fired = true;
      in.turn->request_stop();
      id = in.id;
    }
    abort::abort(id);
  }
}

Result<void> install_interrupts(const std::string& id) {
  Interrupts& in = interrupts();
  if (in.pipe_fds[0] < 0) {
    if (::pipe2(in.pipe_fds, O_CLOEXEC) != 0) return fail(Error::io(errno));
    std::thread(watch_interrupts).detach();
  }
  {
    std::lock_guard lock(in.mutex);
    in.id = id;
  }
  struct sigaction sa {};
  sa.sa_handler = on_sigusr1;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (::sigaction(SIGUSR1, &sa, nullptr) != 0) return fail(Error::io(errno));
  return {};
}

// Saves the worker's copy of the meta under the files lock.
Result<void> save_locked(const store::AgentMeta& meta) {
  auto lock = store::FilesLock::acquire(meta.id);
  if (!lock) return fail(std::move(lock.error()));
  return store::save_meta(meta);
}

void log_text(const std::shared_ptr<log::EventSink>& sink, std::string_view text) {
  if (sink) (void)sink->append(log::LogEvent{log::LogEvent::Text{text}});
}

}  // namespace

session::Session seed_session(const SpawnConfig& cfg, const std::string& id) {
  session::Session s(id, cfg.workdir);
  session::metadata::stamp_branch(s, cfg.workdir);
  session::metadata::stamp_provider_model(s, cfg.provider, cfg.model);
  session::metadata::maybe_set_title_from_prompt(s, cfg.prompt);
  return s;
}

SpawnConfig spawn_config_from_meta(const store::AgentMeta& meta, const session::Session& s) {
  SpawnConfig cfg;
  cfg.provider = meta.provider;
  cfg.model = meta.model;
  cfg.label = meta.label;
  cfg.workdir = s.workdir();
  cfg.timeout_secs = 600;
  return cfg;
}

Result<std::optional<inbox::InboxMessage>> wait_pop(const std::string& id) {
  while (true) {
    auto msg = inbox::pop(id);
    if (!msg) return fail(std::move(msg.error()));
    if (*msg) return std::move(*msg);
    auto meta = store::load_meta(id);
    if (!meta) return fail(std::move(meta.error()));
    if (meta->state == store::AgentState::Stopped) return std::optional<inbox::InboxMessage>();
    std::this_thread::sleep_for(kIdlePoll);
  }
}

Result<void> run_one_turn(const std::string& id, const SpawnConfig& cfg, session::Session& s,
                          const std::shared_ptr<log::EventSink>& sink,
                          events::AgentEvents& events) {
  log_text(sink, "turn: user message");
  (void)events.append_line("turn:start");
  auto engine = setup::build_engine(cfg);
  if (!engine) return fail(std::move(engine.error()));
  auto [tx, rx] = rt::unbounded_channel<engine::EmbedEvent>();
  (*engine)->set_embed_sender(std::move(tx));
  auto drain = drain::spawn_drain(sink, UiSender{}, id, cfg.label, std::move(rx));

  Interrupts& in = interrupts();
  std::stop_token stop;
  {
    std::lock_guard lock(in.mutex);
    in.turn.emplace();
    in.fired = false;
    stop = in.turn->get_token();
  }
  abort::begin_turn(id);
  Result<void> outcome = (*engine)->run_turn(s, stop);
  engine->reset();
  abort::end_turn();
  bool interrupted = false;
  {
    std::lock_guard lock(in.mutex);
    interrupted = in.fired;
    in.turn.reset();
    in.fired = false;
  }
  auto drained = drain.join();
  if (!drained) return fail(Error::cli("drain join: " + drained.error().message));
  if (!outcome) return outcome;
  // A turn cut short by an interrupt may end without an error of its own; it did not finish.
  if (interrupted) return fail(Error::cli("interrupted"));
  (void)events.append_line("turn:done");
  return {};
}

Result<void> on_turn_error(const std::string& id, store::AgentMeta& meta,
                           const std::shared_ptr<log::EventSink>& sink, events::AgentEvents& events,
                           const Error& error) {
  const std::string message = error.display();
  if (sink) (void)sink->append(log::LogEvent{log::LogEvent::Error{message}});
  (void)events.append_line("turn:abort " + message);
  auto lock = store::FilesLock::acquire(id);
  if (!lock) return fail(std::move(lock.error()));
  if (inbox::is_empty(id)) {
    meta.state = store::AgentState::Done;
    if (auto saved = store::save_meta(meta); !saved) return saved;
    return fail(error);
  }
  meta.state = store::AgentState::Running;
  meta.waiting_for.reset();
  return store::save_meta(meta);
}

Result<void> run(const std::string& id) {
  auto meta = store::load_meta(id);
  if (!meta) return fail(std::move(meta.error()));
  // The handler goes in before the lock makes this process the agent's worker, since an
  // interrupt signals the lock holder and SIGUSR1's default action would end it.
  if (auto installed = install_interrupts(id); !installed) return installed;
  auto claimed = store::WorkerLock::try_acquire(id);
  if (!claimed) return fail(std::move(claimed.error()));
  if (!*claimed) return {};  // another worker serves this agent
  store::WorkerLock worker_lock = std::move(**claimed);
  {
    auto lock = store::FilesLock::acquire(id);
    if (!lock) return fail(std::move(lock.error()));
    store::clear_worker_starting(id);
    // Re-read under the lock: a command may have changed it since.
    meta = store::load_meta(id);
    if (!meta) return fail(std::move(meta.error()));
    meta->pid = own_pid();
    meta->state = store::AgentState::Running;
    if (auto saved = store::save_meta(*meta); !saved) return saved;
  }
  auto sink = log::EventSink::open(id);
  if (!sink) return fail(Error::cli("event sink: " + sink.error().message()));
  auto events = events::AgentEvents::open(id);
  if (!events) return fail(Error::cli("agent events: " + events.error().message()));

  while (true) {
    auto msg = wait_pop(id);
    if (!msg) return fail(std::move(msg.error()));
    if (!*msg) {
      meta->state = store::AgentState::Stopped;
      meta->pid.reset();
      auto saved = save_locked(*meta);
      events->close();
      return saved;
    }
    meta->state = store::AgentState::Running;
    meta->waiting_for.reset();
    if (auto saved = save_locked(*meta); !saved) return saved;

    auto s = store::load_session(id);
    if (!s) return fail(std::move(s.error()));
    s->push_user((*msg)->text);
    if (auto saved = store::save_session(id, *s); !saved) return saved;
    const SpawnConfig cfg = spawn_config_from_meta(*meta, *s);
    Result<void> outcome = run_one_turn(id, cfg, *s, *sink, *events);
    if (auto saved = store::save_session(id, *s); !saved) return saved;
    if (outcome) {
      meta->state = store::AgentState::Done;
      meta->waiting_for = "inbox";
      meta->pid = own_pid();
      if (auto saved = save_locked(*meta); !saved) return saved;
      continue;
    }
    // The worker lock goes before the files lock, so a command that waited on the files lock
    // sees this worker gone and starts another for what it queues.
    auto lock = store::FilesLock::acquire(id);
    if (!lock) return fail(std::move(lock.error()));
    auto recorded = on_turn_error(id, *meta, *sink, *events, outcome.error());
    if (!recorded) {
      worker_lock.release();
      return recorded;
    }
  }
}

}  // namespace vesk::agent::worker
