// Child processes: started from an argument vector (no shell unless the caller names one) in
// a process group of their own, with piped, null or inherited streams, deadlines, kill of the
// whole group, and reaping.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "vesk/util/error.h"
#include "vesk/util/rt/waitable.h"

namespace vesk::rt {

enum class Stdio { Null, Pipe, Inherit };

struct Command {
  // argv[0] is looked up on PATH (the child's PATH when `env` sets one) unless it holds a '/'.
  std::vector<std::string> argv;
  std::optional<std::filesystem::path> cwd;
  // Applied in order on top of this process's environment (or an empty one with clear_env);
  // a missing value removes the variable.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  bool clear_env = false;
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Pipe;
  Stdio err = Stdio::Pipe;

  // For run(): written to standard input (when `in` is Pipe), which is then closed.
  std::string input;
  // For run(): the whole group is killed when the child runs longer.
  std::optional<std::chrono::nanoseconds> timeout;
  // For run(): bytes kept per output stream; the rest is read and dropped.
  std::size_t output_cap = 4 << 20;
  // For run(): keep the last `output_cap` bytes of each stream instead of the first.
  bool keep_tail = false;

  // The child starts a session of its own: its own group and no controlling terminal, so the
  // terminal's keys and signals never reach it and it cannot open /dev/tty.
  bool new_session = false;
  // For run(): how a killed group is ended: SIGTERM first, SIGKILL once this much time has
  // passed without the child ending. Without it the group gets SIGKILL at once.
  std::optional<std::chrono::nanoseconds> kill_grace;
  // For run(): a flag that, once it reads true, ends the run as the stop token does. It is only
  // read, never cleared, so its owner still sees the request.
  const std::atomic<bool>* interrupt = nullptr;
  // The child's group is killed when this program ends, by a normal exit or by SIGINT, SIGTERM
  // or SIGHUP (whose default action then still follows).
  bool kill_on_exit = false;
};

struct ExitStatus {
  std::optional<int> code;    // set when the child exited
  std::optional<int> signal;  // set when a signal ended it

  bool success() const { return code && *code == 0; }
  // "exit status: 1", "signal: 9 (SIGKILL)"
  std::string display() const;
};

struct Output {
  pid_t pid = -1;  // also the id of the group it led
  ExitStatus status;
  bool timed_out = false;    // the deadline passed; the group was killed
  bool aborted = false;      // the stop token fired; the group was killed
  bool interrupted = false;  // the interrupt flag was raised; the group was killed
  std::string out;
  std::string err;
  bool out_truncated = false;
  bool err_truncated = false;
  std::uint64_t out_bytes = 0;  // everything the child wrote, kept or not
  std::uint64_t err_bytes = 0;
};

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A running child. Destroying a Child that was neither waited for nor detached kills its
// whole process group and reaps it, so no process outlives its owner by accident.
class Child {
 public:
  static Result<Child> spawn(const Command& cmd);

  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // The child leads its own group, so the group id is its pid.
  pid_t pgid() const { return pid_; }

  // The parent's ends of piped streams (empty when not piped or already taken).
  Fd& stdin_pipe() { return in_; }
  Fd& stdout_pipe() { return out_; }
  Fd& stderr_pipe() { return err_; }

  Result<ExitStatus> wait();
  // Empty when `deadline` passed or `stop` fired first; the child then still runs.
  Result<std::optional<ExitStatus>> wait_until(Clock::time_point deadline,
                                               std::stop_token stop = {});
  Result<std::optional<ExitStatus>> wait_for(std::chrono::nanoseconds timeout,
                                             std::stop_token stop = {}) {
    return wait_until(deadline_after(timeout), std::move(stop));
  }
  // Sends `sig` to every process of the child's group (no-op once the child was reaped).
  void kill_group(int sig);
  // Kills the group and reaps the child and every member of its group.
  void kill_and_reap();
  // Gives up ownership: the child runs on and is reaped in the background when it ends.
  void detach();

 private:
  friend Result<Output> run(const Command& cmd, std::stop_token stop);
  Child() = default;
  Result<std::optional<ExitStatus>> reap(bool block);

  pid_t pid_ = -1;
  bool reaped_ = false;
  Fd pidfd_;
  Fd in_, out_, err_;
};

Result<Output> run(const Command& cmd, std::stop_token stop);

// Runs `cmd` to its end, feeding `cmd.input` and collecting both output streams up to
// `cmd.output_cap` each. On time-out or when `stop` fires, the whole process group is killed
// and reaped, and what was read so far is returned. Errors are only failures to start.
Result<Output> run(const Command& cmd, std::stop_token stop = {});

// The value a variable had in this program's environment when it started (before any start-up
// code changed it); none when it was not set then.
std::optional<std::string> initial_env(const std::string& name);

// Variables that start-up itself put into the environment (secrets read from the user's
// files) and that shell children must not inherit. Each call adds to the set.
void withhold_from_shells(const std::vector<std::string>& names);
std::vector<std::string> withheld_from_shells();

// How the agent starts a shell command: `shell` with "-c" and the command as two arguments,
// in `cwd`, in a session of its own with standard input from /dev/null, both outputs piped,
// its group ended (SIGTERM, then SIGKILL after a short grace) on a time-out, a stop or when
// this program ends, and the variables withheld from shells removed from its environment.
Command shell_command(const std::string& shell, const std::string& command,
                      const std::filesystem::path& cwd);

// Process groups that end with this program: on its normal exit, and on SIGINT, SIGTERM or
// SIGHUP when nothing else handles them, each noted group gets SIGTERM, a short grace, then
// SIGKILL. `run` notes the groups of commands with `kill_on_exit`; other owners of long-lived
// children note theirs here. Returns the slot for `forget_exit_group`, or -1 when the table is
// full.
int note_exit_group(pid_t pgid);
void forget_exit_group(int slot);
// Whether a child of this program (adopted orphans included) is still in group `pgid`. Once a
// group's leader is reaped and the group has emptied, its number can be taken by a stranger's
// new session: a group is signalled only while this holds. Async-signal-safe.
bool owns_group(pid_t pgid);
// Ends every noted group at once; only async-signal-safe calls.
void end_exit_groups();

// Starts a long-lived child in a new session (so it survives this program and is out of
// reach of the terminal's signals); its streams are null unless the command inherits them.
// It is reaped in the background if it ends while this program runs. Returns its pid.
Result<pid_t> spawn_detached(const Command& cmd);

}  // namespace vesk::rt
