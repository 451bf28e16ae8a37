#include "vesk/app/agent_commands/agent_commands.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include "vesk/agent/abort.h"
#include "vesk/agent/inbox.h"
#include "vesk/agent/record.h"
#include "vesk/agent/worker.h"
#include "vesk/util/platform.h"
#include "vesk/util/rt/process.h"
#include "vesk/util/utf8.h"

namespace vesk::app::agent_commands {
namespace fs = std::filesystem;
using agent::inbox::InboxKind;
using agent::store::AgentMeta;
using agent::store::AgentState;

const char* const kUsage =
    "  agent spawn [--provider p] [--model m] [--label l] --prompt <text>\n"
    "  agent list             List agents (id, state, label, pid)\n"
    "  agent send <id> <msg>  Queue followup (running) or resume (done)\n"
    "  agent attach <id>      Tail events.jsonl until Ctrl+C\n"
    "  agent stop <id>        Stop worker; keep session for resume\n"
    "  agent interrupt <id> <msg>  Abort in-flight turn, inject message\n"
    "  agent worker <id>      Internal: run worker loop for agent dir\n";

namespace {

std::string join(Args::const_iterator from, Args::const_iterator to) {
  std::string s;
  for (auto it = from; it != to; ++it) {
    if (it != from) s += ' ';
    s += *it;
  }
  return s;
}

// The process serving the agent: the worker lock's holder, else a worker just started.
std::optional<pid_t> live_worker(const std::string& id) {
  if (auto holder = agent::store::worker_holder(id)) return holder;
  return agent::store::worker_starting(id);
}

// Starts a worker and notes it, so that commands until it takes its lock do not start another.
Result<void> start_worker(const std::string& id) {
  auto pid = detach::spawn_detached_worker(id);
  if (!pid) return fail(std::move(pid.error()));
  return agent::store::note_worker_starting(id, *pid);
}

// The agent's files lock and its meta read under it. An unknown agent fails before anything is
// created in its name.
Result<std::pair<agent::store::FilesLock, AgentMeta>> lock_meta(const std::string& id) {
  if (auto meta = agent::store::load_meta(id); !meta) return fail(std::move(meta.error()));
  auto lock = agent::store::FilesLock::acquire(id);
  if (!lock) return fail(std::move(lock.error()));
  auto meta = agent::store::load_meta(id);
  if (!meta) return fail(std::move(meta.error()));
  return std::pair<agent::store::FilesLock, AgentMeta>(std::move(*lock), std::move(*meta));
}

}  // namespace

Result<std::string> next_id(const Args& args) {
  if (args.empty()) return fail(Error::cli("agent command requires an id"));
  return args.front();
}

std::string rest_after_id(const Args& args) {
  if (args.size() < 2) return "";
  return join(args.begin() + 1, args.end());
}

namespace args {

SpawnFlags spawn_flags(const Args& words) {
  SpawnFlags f;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    std::optional<std::string>* slot = nullptr;
    if (w == "--provider" || w == "-p") slot = &f.provider;
    if (w == "--model" || w == "-m") slot = &f.model;
    if (w == "--label" || w == "-l") slot = &f.label;
    if (w == "--prompt") slot = &f.prompt;
    if (slot != nullptr) {
      if (i + 1 < words.size()) {
        *slot = words[++i];
      } else {
        slot->reset();
      }
      continue;
    }
    if (!f.prompt && (w.empty() || w[0] != '-')) {
      f.prompt = join(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
      break;
    }
  }
  return f;
}

std::optional<std::string> message_from_args(const Args& words) {
  if (words.empty()) return std::nullopt;
  return join(words.begin(), words.end());
}

}  // namespace args

namespace detach {

fs::path worker_bin() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && self.filename() == "vesk") return self;
  const auto home = platform::home_dir();
  return (home ? *home : fs::path(".")) / ".local" / "bin" / "vesk";
}

Result<pid_t> spawn_detached_worker(const std::string& id) {
  rt::Command cmd;
  cmd.argv = {worker_bin().string(), "agent", "worker", id};
  cmd.in = cmd.out = cmd.err = rt::Stdio::Null;
  cmd.new_session = true;
  auto pid = rt::spawn_detached(cmd);
  if (!pid) return fail(Error::cli("spawn agent worker: " + pid.error().message()));
  return *pid;
}

}  // namespace detach

namespace list {

bool worker_alive(const AgentMeta& meta) {
  return meta.pid && agent::store::pid_alive(*meta.pid) &&
         agent::store::worker_holder(meta.id) == static_cast<pid_t>(*meta.pid);
}

bool is_running(const AgentMeta& meta) {
  return meta.state == AgentState::Running && worker_alive(meta);
}

Result<void> run(std::ostream& out) {
  for (const auto& id : agent::store::list_agent_ids()) {
    auto meta = agent::store::load_meta(id);
    if (!meta) continue;
    out << meta->id << '\t' << agent::store::state_name(meta->state) << '\t'
        << meta->waiting_for.value_or("-") << '\t' << meta->label << '\t'
        << (meta->pid ? std::to_string(*meta->pid) : "-") << '\t' << meta->model << '\n';
  }
  return {};
}

}  // namespace list

namespace spawn {

Result<void> run(const Args& words, const config::LoadedConfig& loaded, std::ostream& out) {
  const auto flags = args::spawn_flags(words);
  if (!flags.prompt) return fail(Error::cli("vesk agent spawn requires --prompt <text>"));
  agent::SpawnConfig cfg;
  cfg.provider = flags.provider.value_or(loaded.config.provider.default_);
  cfg.model = flags.model.value_or(loaded.config.provider.model);
  cfg.label = flags.label.value_or("agent");
  cfg.prompt = *flags.prompt;
  cfg.workdir = loaded.workdir;
  cfg.timeout_secs = 600;
  const std::string id = agent::id::new_agent_id();
  const auto session = agent::worker::seed_session(cfg, id);
  if (auto saved = agent::store::save_session(id, session); !saved) return saved;
  AgentMeta meta;
  meta.id = id;
  meta.label = cfg.label;
  meta.state = AgentState::Running;
  meta.provider = cfg.provider;
  meta.model = cfg.model;
  auto lock = agent::store::FilesLock::acquire(id);
  if (!lock) return fail(std::move(lock.error()));
  if (auto saved = agent::store::save_meta(meta); !saved) return saved;
  if (auto queued = agent::inbox::append(id, InboxKind::Followup, cfg.prompt); !queued) {
    return queued;
  }
  if (auto started = start_worker(id); !started) return started;
  out << id << '\n';
  return {};
}

}  // namespace spawn

namespace send {

Result<void> run(const std::string& id, const Args& words, std::ostream& out) {
  const std::string message = rest_after_id(words);
  if (words.size() < 2) return fail(Error::cli("vesk agent send requires a message"));
  // One cycle under the files lock: a worker that is leaving either sees this message or is
  // seen gone, never neither.
  auto locked = lock_meta(id);
  if (!locked) return fail(std::move(locked.error()));
  AgentMeta* meta = &locked->second;
  if (meta->state == AgentState::Stopped) {
    return fail(Error::cli("agent " + id + " is stopped; spawn a new agent"));
  }
  if (auto queued = agent::inbox::append(id, InboxKind::Followup, message); !queued) return queued;
  if (live_worker(id)) {
    if (meta->state == AgentState::Done) {
      meta->state = AgentState::Running;
      meta->waiting_for.reset();
      if (auto saved = agent::store::save_meta(*meta); !saved) return saved;
    }
    out << "delivered: followup (turn-boundary)\n";
    return {};
  }
  meta->state = AgentState::Running;
  meta->waiting_for.reset();
  if (auto saved = agent::store::save_meta(*meta); !saved) return saved;
  if (auto started = start_worker(id); !started) return started;
  out << "delivered: resume (new worker)\n";
  return {};
}

}  // namespace send

namespace interrupt {

Result<void> run(const std::string& id, const Args& words, std::ostream& out) {
  if (words.size() < 2) return fail(Error::cli("vesk agent interrupt requires a message"));
  const std::string message = rest_after_id(words);
  auto locked = lock_meta(id);
  if (!locked) return fail(std::move(locked.error()));
  const AgentMeta* meta = &locked->second;
  const auto worker = live_worker(id);
  if (meta->state != AgentState::Running || !worker) {
    return fail(Error::cli("agent " + id + " is not running (use send to resume)"));
  }
  if (auto queued = agent::inbox::push_front(id, InboxKind::Interrupt, message); !queued) {
    return queued;
  }
  agent::abort::abort(id);
  // The turn's streams live in the worker's process: the signal makes the worker cut its
  // running turn, after which it takes this message first.
  if (auto holder = agent::store::worker_holder(id)) ::kill(*holder, SIGUSR1);
  out << "delivered: interrupt (immediate)\n";
  return {};
}

}  // namespace interrupt

namespace stop {

Result<void> signal_term(pid_t pid) {
  if (pid <= 0) return {};
  if (::kill(pid, SIGKILL) == 0 || errno == ESRCH) return {};
  return fail(Error::cli("kill " + std::to_string(pid) + ": " + Error::io(errno).message()));
}

void wait_until_gone(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (agent::store::pid_alive(static_cast<std::uint32_t>(pid)) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

Result<void> run(const std::string& id, std::ostream& out) {
  auto meta = agent::store::load_meta(id);
  if (!meta) return fail(std::move(meta.error()));
  // Only a process proven to be this agent's worker is ended: the recorded pid may have been
  // given to an unrelated process since.
  for (auto pid : {agent::store::worker_holder(id), agent::store::worker_starting(id)}) {
    if (!pid) continue;
    if (auto killed = signal_term(*pid); !killed) return killed;
    wait_until_gone(*pid, std::chrono::seconds(5));
  }
  auto locked = lock_meta(id);
  if (!locked) return fail(std::move(locked.error()));
  meta = std::move(locked->second);
  meta->state = AgentState::Stopped;
  meta->pid.reset();
  meta->waiting_for.reset();
  if (auto saved = agent::store::save_meta(*meta); !saved) return saved;
  out << "agent stop: " << id << " stopped (session kept)\n";
  return {};
}

}  // namespace stop

namespace attach {

Result<void> run(const std::string& id, std::ostream& out) {
  if (auto meta = agent::store::load_meta(id); !meta) return fail(std::move(meta.error()));
  const fs::path path = agent::store::events_path(id);
  std::error_code ec;
  if (const auto st = fs::status(path, ec); ec || !fs::exists(st)) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(Error::cli("mkdir events: " + Error::io(ec).message()));
    std::ofstream create(path, std::ios::app);
    if (!create) return fail(Error::cli("create events: " + Error::io(errno).message()));
  }
  std::ifstream in;
  char buffer[8192];
  in.rdbuf()->pubsetbuf(buffer, sizeof buffer);
  in.open(path, std::ios::binary);
  if (!in) return fail(Error::cli("open " + path.string() + ": " + Error::io(errno).message()));
  std::uint64_t offset = 0;
  while (true) {
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    if (!in) return fail(Error::cli("seek events: " + Error::io(errno).message()));
    bool printed = false;
    std::string line;
    while (std::getline(in, line)) {
      offset += line.size() + 1;
      if (util::trim_white_space(line).empty()) continue;
      out << line << '\n' << std::flush;
      printed = true;
    }
    if (in.bad()) return fail(Error::cli("read events: " + Error::io(errno).message()));
    if (!printed) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

}  // namespace attach

Result<void> worker(const std::string& id) { return agent::worker::run(id); }

Result<void> handle_agent_subcommand(const std::optional<std::string>& action, const Args& args,
                                     const config::LoadedConfig& loaded, std::ostream& out) {
  if (!action) return {};
  const std::string& a = *action;
  if (a == "help") {
    out << kUsage;
    return {};
  }
  if (a == "spawn") return spawn::run(args, loaded, out);
  if (a == "list") return list::run(out);
  if (a == "send" || a == "attach" || a == "stop" || a == "interrupt" || a == "worker") {
    auto id = next_id(args);
    if (!id) return fail(std::move(id.error()));
    if (a == "send") return send::run(*id, args, out);
    if (a == "attach") return attach::run(*id, out);
    if (a == "stop") return stop::run(*id, out);
    if (a == "interrupt") return interrupt::run(*id, args, out);
    return worker(*id);
  }
  return fail(Error::cli("Unknown agent subcommand '" + a +
                         "'. Use: spawn | list | send | attach | stop | interrupt | worker"));
}

}  // namespace vesk::app::agent_commands
