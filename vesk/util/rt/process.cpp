// The process runner on posix_spawn: group per child, pipes polled together with a pidfd and
// a stop wake-up, and reaping of every process a killed group leaves behind.
#include "vesk/util/rt/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "vesk/util/env_lock.h"

extern char** environ;

namespace vesk::rt {
namespace {

using namespace std::chrono_literals;

// How long output is still collected after the child exited, for background processes it
// left holding the pipes; past this the run ends without them.
constexpr auto kExitGrace = 200ms;
// Upper bound on waiting for the members of a killed group to disappear.
constexpr auto kGroupReapLimit = 2s;

// Pids this process started and someone will wait for. Spawning happens under the lock, so
// the stray reaper never sees one of these before it is recorded.
std::mutex g_owned_mutex;
std::unordered_map<pid_t, int> g_owned;

void disown(pid_t pid) {
  std::lock_guard lock(g_owned_mutex);
  auto it = g_owned.find(pid);
  if (it != g_owned.end() && --it->second == 0) g_owned.erase(it);
}

// Orphans of our children are re-parented to us instead of to init, so the members of a killed
// group can be reaped here at once: init may reap them late or never, and a zombie still
// counts as a member of its group.
void become_subreaper() {
  static std::once_flag once;
  std::call_once(once, [] { prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); });
}

char proc_state(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return '?';
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return '?';
  return line[close + 2];
}

// Reaps adopted orphans (background processes our children left) that have ended. Only
// zombies we did not start are touched, so no owner's exit status is stolen.
void reap_strays() {
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return;
  std::vector<pid_t> kids;
  while (dirent* e = readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/children");
    pid_t p;
    while (f >> p) kids.push_back(p);
  }
  closedir(tasks);
  std::lock_guard lock(g_owned_mutex);
  for (pid_t p : kids) {
    if (g_owned.count(p) == 0 && proc_state(p) == 'Z') waitpid(p, nullptr, WNOHANG);
  }
}

ExitStatus decode(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) s.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) s.signal = WTERMSIG(status);
  return s;
}

// Reaps a child that nobody waits for any more, on a thread of its own so it is reaped the
// moment it ends (a zombie would still answer kill(pid, 0) as alive).
void reap_in_background(pid_t pid) {
  try {
    std::thread([pid] {
      int st;
      while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
      disown(pid);
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread the stray reaper takes it once it has ended.
    disown(pid);
  }
}

}  // namespace

bool owns_group(pid_t pgid) {
  siginfo_t info{};
  return ::waitid(P_PGID, static_cast<id_t>(pgid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 ||
         errno != ECHILD;
}

namespace {

// Every member of group `pgid` is killed and, being our child or adopted orphan, reaped.
void kill_and_reap_group(pid_t pgid) {
  const auto until = Clock::now() + kGroupReapLimit;
  for (;;) {
    if (!owns_group(pgid)) return;
    kill(-pgid, SIGKILL);
    while (waitpid(-pgid, nullptr, WNOHANG) > 0) {
    }
    if (kill(-pgid, 0) < 0 && errno == ESRCH) return;
    if (Clock::now() >= until) return;
    std::this_thread::sleep_for(1ms);
  }
}

std::string env_key(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// The environment as the program found it, taken before main runs (and so before start-up
// code sets anything).
std::vector<std::string> snapshot_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}
const std::vector<std::string> g_initial_env = snapshot_environment();

std::mutex g_withheld_mutex;
std::vector<std::string> g_withheld;

// Groups to end with the program. A fixed table of atomics, so the signal handler can read it
// without locks or allocation.
constexpr std::size_t kExitGroupSlots = 256;
std::atomic<pid_t> g_exit_groups[kExitGroupSlots];

// A run that must end with the program counts itself in `g_exit_spawning` from before its
// spawn until its group is in the table. The exit path first raises `g_exiting`, then waits for
// that count to fall to zero, and a run that sees the flag raised after counting itself starts
// nothing: so no child is started behind the exit's back and outlives it.
std::atomic<bool> g_exiting{false};
std::atomic<int> g_exit_spawning{0};

void signal_exit_groups(int sig) {
  for (auto& slot : g_exit_groups) {
    const pid_t pg = slot.load(std::memory_order_relaxed);
    if (pg > 0 && owns_group(pg)) ::kill(-pg, sig);
  }
}

bool exit_groups_alive() {
  for (auto& slot : g_exit_groups) {
    const pid_t pg = slot.load(std::memory_order_relaxed);
    if (pg <= 0) continue;
    while (::waitpid(-pg, nullptr, WNOHANG) > 0) {
    }
    if (owns_group(pg) && ::kill(-pg, 0) == 0) return true;
  }
  return false;
}

// SIGTERM, a short grace, then SIGKILL: only async-signal-safe calls.
void end_noted_groups() {
  g_exiting.store(true);
  for (int i = 0; i < 100 && g_exit_spawning.load() > 0; ++i) {
    const timespec one_ms{0, 1'000'000};
    ::nanosleep(&one_ms, nullptr);
  }
  signal_exit_groups(SIGTERM);
  for (int i = 0; i < 30 && exit_groups_alive(); ++i) {
    const timespec ten_ms{0, 10'000'000};
    ::nanosleep(&ten_ms, nullptr);
  }
  signal_exit_groups(SIGKILL);
}

void on_ending_signal(int sig) {
  const int saved = errno;
  end_noted_groups();
  // The signal's own default action follows, as if we had not caught it.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  errno = saved;
}

// Registered when the program starts, not on first use: a run that starts while the program
// is already exiting must find the exit path raised, or wait for it.
[[maybe_unused]] const bool g_exit_handler_registered = std::atexit(end_noted_groups) == 0;

// Installed on first use. A signal someone else already handles is left to its handler.
void install_exit_kill() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      struct sigaction old {};
      if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
      struct sigaction sa {};
      sa.sa_handler = on_ending_signal;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESTART;
      ::sigaction(sig, &sa, nullptr);
    }
  });
}

// Counts a run in `g_exit_spawning` while it starts its child.
class ExitSpawn {
 public:
  ExitSpawn() {
    install_exit_kill();
    g_exit_spawning.fetch_add(1);
  }
  ~ExitSpawn() { g_exit_spawning.fetch_sub(1); }
  ExitSpawn(const ExitSpawn&) = delete;
  ExitSpawn& operator=(const ExitSpawn&) = delete;
};

// Holds one table slot for the life of a run.
class ExitGroup {
 public:
  explicit ExitGroup(pid_t pg) : slot_(note_exit_group(pg)) {}
  ~ExitGroup() { forget_exit_group(slot_); }
  ExitGroup(const ExitGroup&) = delete;
  ExitGroup& operator=(const ExitGroup&) = delete;

 private:
  int slot_;
};

std::vector<std::string> child_environment(const Command& cmd) {
  std::vector<std::string> env;
  // Taken under the environment's lock: a failover may be loading new credentials meanwhile.
  if (!cmd.clear_env) env = util::env::snapshot();
  for (const auto& [key, value] : cmd.env) {
    std::erase_if(env, [&](const std::string& e) { return env_key(e) == key; });
    if (value) env.push_back(key + "=" + *value);
  }
  return env;
}

bool is_executable_file(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

Result<std::string> resolve_program(const std::string& name, const std::vector<std::string>& env) {
  if (name.find('/') != std::string::npos) return name;
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& e : env) {
    if (e.starts_with("PATH=")) path = e.substr(5);
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? end : end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (is_executable_file(candidate)) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return fail(Error::io(ENOENT));
}

struct Spawned {
  pid_t pid = -1;
  Fd in, out, err;
};

// Releases posix_spawn objects on every path.
struct SpawnObjects {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnObjects() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnObjects() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

Result<Spawned> start(const Command& cmd, bool new_session) {
  if (cmd.argv.empty()) return fail(Error::io(EINVAL));
  new_session = new_session || cmd.new_session;
  become_subreaper();
  reap_strays();

  const std::vector<std::string> env = child_environment(cmd);
  auto program = resolve_program(cmd.argv[0], env);
  if (!program) return fail(program.error());

  SpawnObjects so;
  Spawned sp;
  std::array<Fd, 3> child_ends;
  const std::array<Stdio, 3> modes{cmd.in, cmd.out, cmd.err};
  for (int target = 0; target < 3; ++target) {
    switch (modes[target]) {
      case Stdio::Inherit:
        break;
      case Stdio::Null:
        posix_spawn_file_actions_addopen(&so.actions, target, "/dev/null",
                                         target == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::Pipe: {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return fail(Error::io(errno));
        Fd read_end(fds[0]), write_end(fds[1]);
        Fd& mine = target == 0 ? sp.in : target == 1 ? sp.out : sp.err;
        mine = target == 0 ? std::move(write_end) : std::move(read_end);
        child_ends[target] = target == 0 ? std::move(read_end) : std::move(write_end);
        posix_spawn_file_actions_adddup2(&so.actions, child_ends[target].get(), target);
        break;
      }
    }
  }
  // Descriptors some library opened without close-on-exec must not leak into the child: a
  // stray copy of another child's pipe would keep that pipe from ever reaching end of file.
  posix_spawn_file_actions_addclosefrom_np(&so.actions, 3);
  if (cmd.cwd) posix_spawn_file_actions_addchdir_np(&so.actions, cmd.cwd->c_str());

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  flags |= new_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(&so.attr, flags);
  posix_spawnattr_setpgroup(&so.attr, 0);
  sigset_t none, defaults;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&so.attr, &none);
  // An ignored disposition survives exec; we ignore SIGPIPE, the programs we run must not.
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&so.attr, &defaults);

  std::vector<char*> argv, envp;
  for (const auto& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  {
    std::lock_guard lock(g_owned_mutex);
    const int rc =
        posix_spawn(&sp.pid, program->c_str(), &so.actions, &so.attr, argv.data(), envp.data());
    if (rc != 0) return fail(Error::io(rc));
    ++g_owned[sp.pid];
  }
  return sp;
}

// An eventfd that becomes readable when a stop token fires, for poll().
class StopWake {
 public:
  explicit StopWake(std::stop_token stop) {
    if (!stop.stop_possible()) return;
    fd_ = Fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (fd_)
      cb_.emplace(std::move(stop), [fd = fd_.get()] {
        const uint64_t one = 1;
        (void)!write(fd, &one, sizeof one);
      });
  }
  int fd() const { return fd_.get(); }

 private:
  Fd fd_;
  std::optional<std::stop_callback<std::function<void()>>> cb_;
};

int poll_timeout_ms(Clock::time_point until) {
  if (until == Clock::time_point::max()) return -1;
  const auto now = Clock::now();
  if (until <= now) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
  return ms > 60000 ? 60000 : static_cast<int>(ms);
}

void set_nonblocking(const Fd& fd) {
  if (fd) fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
}

// Collects one output stream up to its cap; the rest is read and counted so the child never
// blocks on a full pipe.
struct Sink {
  std::string* text;
  bool* truncated;
  std::uint64_t* bytes;
  std::size_t cap;
  bool tail = false;

  // A kept tail is trimmed in batches, so each byte is moved a bounded number of times.
  void keep_tail(const char* data, std::size_t n) {
    text->append(data, n);
    if (*bytes > cap) *truncated = true;
    if (text->size() > 2 * cap + 65536) text->erase(0, text->size() - cap);
  }
  void finish() {
    if (tail && text->size() > cap) text->erase(0, text->size() - cap);
  }

  // Reads what is there now; false at end of stream or on error.
  bool pump(Fd& fd) {
    char buf[65536];
    for (;;) {
      const ssize_t n = read(fd.get(), buf, sizeof buf);
      if (n > 0) {
        *bytes += static_cast<std::uint64_t>(n);
        if (tail) {
          keep_tail(buf, static_cast<std::size_t>(n));
          continue;
        }
        const std::size_t room = cap > text->size() ? cap - text->size() : 0;
        const std::size_t keep = std::min(room, static_cast<std::size_t>(n));
        text->append(buf, keep);
        if (keep < static_cast<std::size_t>(n)) *truncated = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      fd.reset();
      return false;
    }
  }
};

}  // namespace

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string ExitStatus::display() const {
  if (code) return "exit status: " + std::to_string(*code);
  if (signal) {
    const char* abbrev = sigabbrev_np(*signal);
    std::string s = "signal: " + std::to_string(*signal);
    if (abbrev) s += std::string(" (SIG") + abbrev + ")";
    return s;
  }
  return "unknown status";
}

std::optional<std::string> initial_env(const std::string& name) {
  for (const auto& e : g_initial_env) {
    if (env_key(e) == name) return e.substr(name.size() + 1);
  }
  return std::nullopt;
}

void withhold_from_shells(const std::vector<std::string>& names) {
  std::lock_guard lock(g_withheld_mutex);
  for (const auto& n : names) {
    if (std::find(g_withheld.begin(), g_withheld.end(), n) == g_withheld.end()) {
      g_withheld.push_back(n);
    }
  }
}

std::vector<std::string> withheld_from_shells() {
  std::lock_guard lock(g_withheld_mutex);
  return g_withheld;
}

Result<Child> Child::spawn(const Command& cmd) {
  auto sp = start(cmd, false);
  if (!sp) return fail(sp.error());
  Child c;
  c.pid_ = sp->pid;
  c.in_ = std::move(sp->in);
  c.out_ = std::move(sp->out);
  c.err_ = std::move(sp->err);
  c.pidfd_ = Fd(static_cast<int>(syscall(SYS_pidfd_open, c.pid_, 0)));
  return c;
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      reaped_(std::exchange(o.reaped_, false)),
      pidfd_(std::move(o.pidfd_)),
      in_(std::move(o.in_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    if (pid_ > 0 && !reaped_) kill_and_reap();
    pid_ = std::exchange(o.pid_, -1);
    reaped_ = std::exchange(o.reaped_, false);
    pidfd_ = std::move(o.pidfd_);
    in_ = std::move(o.in_);
    out_ = std::move(o.out_);
    err_ = std::move(o.err_);
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0 && !reaped_) kill_and_reap();
}

Result<std::optional<ExitStatus>> Child::reap(bool block) {
  int st = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &st, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(Error::io(errno));
  if (r == 0) return std::optional<ExitStatus>{};
  reaped_ = true;
  disown(pid_);
  return std::optional<ExitStatus>(decode(st));
}

Result<ExitStatus> Child::wait() {
  if (pid_ <= 0 || reaped_) return fail(Error::io(ECHILD));
  auto r = reap(true);
  if (!r) return fail(r.error());
  return **r;
}

Result<std::optional<ExitStatus>> Child::wait_until(Clock::time_point deadline,
                                                    std::stop_token stop) {
  if (pid_ <= 0 || reaped_) return fail(Error::io(ECHILD));
  StopWake wake(stop);
  for (;;) {
    auto r = reap(false);
    if (!r || *r) return r;
    if (stop.stop_requested() || Clock::now() >= deadline) return std::optional<ExitStatus>{};
    pollfd fds[2];
    nfds_t n = 0;
    if (pidfd_) fds[n++] = {pidfd_.get(), POLLIN, 0};
    if (wake.fd() >= 0) fds[n++] = {wake.fd(), POLLIN, 0};
    int timeout = poll_timeout_ms(deadline);
    // Without a pidfd (old kernels) the exit is noticed by polling.
    if (!pidfd_ && (timeout < 0 || timeout > 10)) timeout = 10;
    poll(fds, n, timeout);
  }
}

void Child::kill_group(int sig) {
  if (pid_ > 0 && !reaped_) kill(-pid_, sig);
}

void Child::kill_and_reap() {
  if (pid_ <= 0) return;
  if (!reaped_) {
    kill(-pid_, SIGKILL);
    (void)reap(true);
  }
  kill_and_reap_group(pid_);
}

void Child::detach() {
  if (pid_ <= 0 || reaped_) return;
  reaped_ = true;  // no longer ours to kill
  reap_in_background(pid_);
}

int note_exit_group(pid_t pgid) {
  install_exit_kill();
  for (std::size_t i = 0; i < kExitGroupSlots; ++i) {
    pid_t empty = 0;
    if (g_exit_groups[i].compare_exchange_strong(empty, pgid)) return static_cast<int>(i);
  }
  return -1;
}

void forget_exit_group(int slot) {
  if (slot >= 0 && static_cast<std::size_t>(slot) < kExitGroupSlots) g_exit_groups[slot].store(0);
}

void end_exit_groups() { end_noted_groups(); }

Result<Output> run(const Command& cmd, std::stop_token stop) {
  std::optional<ExitSpawn> counted;
  if (cmd.kill_on_exit) {
    counted.emplace();
    if (g_exiting.load()) return fail(Error::io(ECANCELED));
  }
  auto spawned = Child::spawn(cmd);
  if (!spawned) return fail(spawned.error());
  Child& child = *spawned;
  Fd& in = child.stdin_pipe();
  Fd& out = child.stdout_pipe();
  Fd& err = child.stderr_pipe();
  set_nonblocking(in);
  set_nonblocking(out);
  set_nonblocking(err);

  std::optional<ExitGroup> exit_group;
  if (cmd.kill_on_exit) exit_group.emplace(child.pgid());
  counted.reset();

  Output o;
  o.pid = child.pid();
  Sink out_sink{&o.out, &o.out_truncated, &o.out_bytes, cmd.output_cap, cmd.keep_tail};
  Sink err_sink{&o.err, &o.err_truncated, &o.err_bytes, cmd.output_cap, cmd.keep_tail};
  std::size_t written = 0;
  if (in && cmd.input.empty()) in.reset();

  StopWake wake(stop);
  const auto deadline = cmd.timeout ? deadline_after(*cmd.timeout) : Clock::time_point::max();
  std::optional<ExitStatus> status;
  Clock::time_point grace_end = Clock::time_point::max();

  for (;;) {
    if (status && !out && !err) break;
    // Once the child itself has ended, a stop or the deadline only ends the collection of
    // output; what it left running in the background is not ours to kill.
    if (stop.stop_requested()) {
      o.aborted = !status;
      break;
    }
    if (cmd.interrupt && cmd.interrupt->load()) {
      o.interrupted = !status;
      break;
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      o.timed_out = !status;
      break;
    }
    if (status && now >= grace_end) break;

    pollfd fds[5];
    nfds_t n = 0;
    int i_out = -1, i_err = -1, i_in = -1;
    if (out) i_out = n, fds[n++] = {out.get(), POLLIN, 0};
    if (err) i_err = n, fds[n++] = {err.get(), POLLIN, 0};
    if (in) i_in = n, fds[n++] = {in.get(), POLLOUT, 0};
    if (!status && child.pidfd_) fds[n++] = {child.pidfd_.get(), POLLIN, 0};
    if (wake.fd() >= 0) fds[n++] = {wake.fd(), POLLIN, 0};
    int timeout = poll_timeout_ms(std::min(deadline, grace_end));
    if (!status && !child.pidfd_ && (timeout < 0 || timeout > 10)) timeout = 10;
    // The interrupt flag has no wake-up of its own: it is looked at this often.
    if (cmd.interrupt && (timeout < 0 || timeout > 50)) timeout = 50;
    if (poll(fds, n, timeout) < 0 && errno != EINTR) return fail(Error::io(errno));

    if (i_out >= 0 && fds[i_out].revents) out_sink.pump(out);
    if (i_err >= 0 && fds[i_err].revents) err_sink.pump(err);
    if (i_in >= 0 && fds[i_in].revents) {
      const ssize_t w = write(in.get(), cmd.input.data() + written, cmd.input.size() - written);
      if (w > 0) written += static_cast<std::size_t>(w);
      // A child that stops reading its input (EPIPE) is not a failure of the run.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == cmd.input.size()) {
        in.reset();
      }
    }
    if (!status) {
      auto r = child.reap(false);
      if (!r) return fail(r.error());
      if (*r) {
        status = *r;
        grace_end = deadline_after(kExitGrace);
      }
    }
  }

  if (!status && cmd.kill_grace && cmd.kill_grace->count() > 0) {
    child.kill_group(SIGTERM);
    auto r = child.wait_until(deadline_after(*cmd.kill_grace));
    if (r && *r) status = **r;
  }
  if (!status) {
    child.kill_group(SIGKILL);
    auto r = child.reap(true);
    if (!r) return fail(r.error());
    status = *r;
  }
  if (o.timed_out || o.aborted || o.interrupted) {
    kill_and_reap_group(child.pgid());
    // The group is gone; take what it wrote before it died.
    if (out) out_sink.pump(out);
    if (err) err_sink.pump(err);
  }
  out_sink.finish();
  err_sink.finish();
  o.status = *status;
  return o;
}

Command shell_command(const std::string& shell, const std::string& command,
                      const std::filesystem::path& cwd) {
  Command c;
  c.argv = {shell, "-c", command};
  c.cwd = cwd;
  c.in = Stdio::Null;
  c.out = Stdio::Pipe;
  c.err = Stdio::Pipe;
  c.new_session = true;
  c.kill_grace = 200ms;
  c.kill_on_exit = true;
  for (auto& name : withheld_from_shells()) c.env.emplace_back(std::move(name), std::nullopt);
  return c;
}

Result<pid_t> spawn_detached(const Command& cmd) {
  Command c = cmd;
  if (c.in == Stdio::Pipe) c.in = Stdio::Null;
  if (c.out == Stdio::Pipe) c.out = Stdio::Null;
  if (c.err == Stdio::Pipe) c.err = Stdio::Null;
  auto sp = start(c, true);
  if (!sp) return fail(sp.error());
  reap_in_background(sp->pid);
  return sp->pid;
}

}  // namespace vesk::rt
