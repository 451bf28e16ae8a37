// The dovk runner and its eight operations.
#include "vesk/dovk/functions/functions.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <thread>

#include "vesk/util/plain_text.h"
#include "vesk/util/platform.h"
#include "vesk/util/utf8.h"

namespace vesk::dovk::functions {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Starts the dovk tool, collects its output and turns the TOML it prints into typed reports or
// JSON. Most operations go through read_ok, which calls run_ok and parses the result; run_ok
// rejects a failed exit that run_raw only records. run_raw finds the program, starts it in the
// given directory and leaves the waiting to wait_with_deadline, which empties both pipes on
// threads while it polls the child. restore uses run_raw directly, because a failed preview can
// still carry a plan.
std::string joined(const Args& args) { return fmt::format("{}", fmt::join(args, " ")); }

std::string trim(std::string_view t) { return std::string(util::trim_space(t)); }

// A pipe read to its end on a thread of its own; the buffer outlives an abandoned thread.
struct Drain {
  std::shared_ptr<std::string> buffer = std::make_shared<std::string>();
  std::thread thread;

  // The thread owns the descriptor and its own share of the buffer, so it needs nothing from this
  // object after a detach. An invalid descriptor starts no thread and leaves the buffer empty.
  explicit Drain(rt::Fd fd) {
    if (!fd) return;
    thread = std::thread([buf = buffer, fd = std::move(fd)]() mutable {
      char chunk[65536];
      for (;;) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n > 0) {
          buf->append(chunk, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
          // A signal interrupted the read before any data came; stopping here would lose the rest
          // of the output.
          continue;
        } else {
          break;
        }
      }
    });
  }
  // Waits for the end of the pipe before touching the buffer, which the thread writes without a
  // lock. The text is moved out, so call it once.
  std::string join() {
    if (thread.joinable()) thread.join();
    return std::move(*buffer);
  }
  // Either this or join must run before destruction, since destroying a joinable std::thread
  // terminates the program. Detaching does not wait, even if another process still holds the pipe
  // open.
  void abandon() {
    if (thread.joinable()) thread.detach();
  }
};

template <class T>
Result<T> read_ok(const fs::path& dir, Args args) {
  auto out = run_ok(dir, args);
  if (!out) return fail(std::move(out.error()));
  return parse_toml<T>(*out);
}

}  // namespace

// Tries DOVK_BIN, then a regular file at .local/bin/dovk in the home directory, then the bare
// name.
fs::path dovk_bin() {
  if (const char* v = std::getenv("DOVK_BIN"); v && *v) return fs::path(v);
  if (auto home = platform::home_dir()) {
    const fs::path local = *home / ".local/bin/dovk";
    std::error_code ec;
    if (fs::is_regular_file(local, ec)) return local;
  }
  return "dovk";
}

std::optional<std::chrono::seconds> dovk_timeout(const Args& args) {
  if (args.empty()) return std::nullopt;
  const std::string& first = args.front();
  if (first != "log" && first != "diff" && first != "status" && first != "verify") {
    return std::nullopt;
  }
  std::uint64_t secs = 30;
  if (const char* v = std::getenv("VESK_DOVK_TIMEOUT_SECS"); v && util::is_valid_utf8(v)) {
    secs = util::parse_unsigned_decimal(v).value_or(30);
  }
  // Far beyond any run, and still a duration the clock can add.
  secs = std::min<std::uint64_t>(secs, 100ULL * 365 * 24 * 3600);
  return std::chrono::seconds(static_cast<std::int64_t>(secs));
}

// Both pipes are read from the start, because a child that fills one nobody reads would block and
// never exit.
Result<WaitResult> wait_with_deadline(rt::Child& child,
                                      std::optional<std::chrono::seconds> deadline) {
  Drain out(std::move(child.stdout_pipe()));
  Drain err(std::move(child.stderr_pipe()));
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto polled = child.wait_for(0ns);
    if (!polled) {
      out.abandon();
      err.abandon();
      return fail(std::move(polled.error()));
    }
    // The poll comes before the deadline check, so a child that has already exited yields its
    // result even if time is up. The joins then collect what is still in the pipes.
    if (*polled) return WaitResult{**polled, out.join(), err.join()};
    if (deadline && std::chrono::steady_clock::now() - start >= *deadline) {
      child.kill_and_reap();
      // The readers are left behind instead of joined, so the timeout is reported without waiting
      // for the pipes to close.
      out.abandon();
      err.abandon();
      return fail(Error::cli(fmt::format("timed out after {}s", deadline->count())));
    }
    std::this_thread::sleep_for(20ms);
  }
}

// An error means the tool could not be started or waited for, or ran out of time. A non-zero exit
// is a normal result here, with success set to false.
Result<RawResult> run_raw(const fs::path& dir, const Args& args) {
  const fs::path bin = dovk_bin();
  rt::Command cmd;
  cmd.argv = {bin.string()};
  // A bare name is looked up on PATH; a path with a '/' is used as given.
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.cwd = dir;
  cmd.in = rt::Stdio::Inherit;
  auto child = rt::Child::spawn(cmd);
  if (!child) {
    return fail(Error::cli(
        fmt::format("cannot run dovk at {}: {}", bin.string(), child.error().message())));
  }
  auto waited = wait_with_deadline(*child, dovk_timeout(args));
  if (!waited) {
    return fail(Error::cli(fmt::format("dovk {}: {}", joined(args), waited.error().message())));
  }
  // Only the error text is trimmed, since it ends up inside one-line messages; the output stays as
  // printed.
  return RawResult{util::to_utf8_lossy(waited->out), trim(util::to_utf8_lossy(waited->err)),
                   waited->status.success()};
}

Result<std::string> run_ok(const fs::path& dir, const Args& args) {
  auto raw = run_raw(dir, args);
  if (!raw) return fail(std::move(raw.error()));
  if (!raw->success)
    return fail(Error::cli(fmt::format("dovk {} failed: {}", joined(args), raw->err)));
  return std::move(raw->out);
}

Result<types::StatusReport> status(const fs::path& dir) {
  return read_ok<types::StatusReport>(dir, {"status", "--format", "toml"});
}

Result<types::SnapshotReport> snapshot(const fs::path& dir,
                                       const std::optional<std::string>& message) {
  Args args = {"snapshot", "--format", "toml"};
  // The message is an argument of its own, so its spaces need no quoting.
  if (message) args.insert(args.end(), {"-m", *message});
  return read_ok<types::SnapshotReport>(dir, std::move(args));
}

Result<types::DiffReport> diff(const fs::path& dir) {
  return read_ok<types::DiffReport>(dir, {"diff", "--format", "toml"});
}

Result<types::LogReport> log(const fs::path& dir, std::uint64_t max_entries) {
  auto r = read_ok<types::LogReport>(dir, {"log", "--format", "toml"});
  // The tool is not told the limit; the surplus is dropped from the end of its list.
  if (r && r->entries.size() > max_entries) r->entries.resize(max_entries);
  return r;
}

Result<types::VerifyReport> verify(const fs::path& dir) {
  return read_ok<types::VerifyReport>(dir, {"verify", "--format", "toml"});
}

Result<types::RestorePlan> restore(const fs::path& dir, std::string_view id, bool force) {
  const std::string sid(id);
  // The preview runs even when force is set, because its plan is what gets returned.
  auto raw = run_raw(dir, {"restore", sid, "--format", "toml"});
  if (!raw) return fail(std::move(raw.error()));
  auto plan = parse_toml<types::RestorePlan>(raw->out);
  // A refused preview that printed nothing would otherwise read as an empty plan.
  if (!plan || (!raw->success && trim(raw->out).empty())) {
    // The tool's error text is reported here, not the parser's, even when it was the parsing that
    // failed.
    return fail(Error::cli(fmt::format("dovk restore {} failed: {}", sid, raw->err)));
  }
  // The second run happens only for a plan with work, and its output is used only if it fails.
  if (force && plan->has_work()) {
    if (auto applied = run_ok(dir, {"restore", sid, "--force"}); !applied) {
      return fail(std::move(applied.error()));
    }
  }
  return plan;
}

Result<types::BranchReport> branch(const fs::path& dir) {
  return read_ok<types::BranchReport>(dir, {"branch", "--format", "toml"});
}

Result<types::TagReport> tag(const fs::path& dir) {
  return read_ok<types::TagReport>(dir, {"tag", "--format", "toml"});
}

namespace {

template <class T>
Result<std::string> json_of(Result<T> r) {
  if (!r) return fail(std::move(r.error()));
  return to_json(*r);
}

}  // namespace

// Serves six of the eight operations; snapshot and restore, which can change things, are refused
// as unknown.
Result<std::string> query_json(const fs::path& dir, std::string_view query) {
  if (query == "log") return json_of(log(dir, 50));
  if (query == "tag") return json_of(tag(dir));
  if (query == "diff") return json_of(diff(dir));
  if (query == "branch") return json_of(branch(dir));
  if (query == "verify") return json_of(verify(dir));
  if (query == "status") return json_of(functions::status(dir));
  return fail(Error::cli(fmt::format("unknown dovk query '{}'", query)));
}

// Converts report text already at hand without running the tool, so all eight kinds are accepted.
Result<std::string> parse_report_json(std::string_view kind, std::string_view text) {
  if (kind == "log") return json_of(parse_toml<types::LogReport>(text));
  if (kind == "tag") return json_of(parse_toml<types::TagReport>(text));
  if (kind == "diff") return json_of(parse_toml<types::DiffReport>(text));
  if (kind == "status") return json_of(parse_toml<types::StatusReport>(text));
  if (kind == "verify") return json_of(parse_toml<types::VerifyReport>(text));
  if (kind == "branch") return json_of(parse_toml<types::BranchReport>(text));
  if (kind == "restore") return json_of(parse_toml<types::RestorePlan>(text));
  if (kind == "snapshot") return json_of(parse_toml<types::SnapshotReport>(text));
  return fail(Error::cli(fmt::format("no typed dovk report for '{}'", kind)));
}

}  // namespace vesk::dovk::functions
