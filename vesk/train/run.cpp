// Training run execution, events and records.
#include "vesk/train/run.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "vesk/train/commands.h"
#include "vesk/train/paths.h"
#include "vesk/util/atomic.h"
#include "vesk/util/platform.h"
#include "vesk/util/utf8.h"

namespace vesk::train {

namespace fs = std::filesystem;
namespace parse = raziduvo::ops::tune::parse;

// `recipe` stays last: in TOML, a plain key written after a table header would belong to that
// table.
void RunRecord::describe(record::Fields<RunRecord>& f) {
  f.name("RunRecord");
  f.field("id", &RunRecord::id);
  f.field("status", &RunRecord::status);
  f.field("started_at", &RunRecord::started_at);
  f.field("ended_at", &RunRecord::ended_at);
  f.field("pid", &RunRecord::pid);
  f.field("final_train_loss", &RunRecord::final_train_loss);
  f.field("final_val_loss", &RunRecord::final_val_loss);
  f.field("recipe", &RunRecord::recipe);
}

namespace run::id {
namespace {
std::uint64_t now_secs() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  // A clock set before 1970 gives a negative count, which would wrap to a huge number in the
  // unsigned type.
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}
}  // namespace

std::string iso_now() {
  const auto t = platform::utc_parts(now_secs());
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", t.year, t.month, t.day, t.hour,
                     t.minute, t.second);
}

// Zero-padded UTC with the largest unit first, so run ids sort by start time as plain text; 0
// gives "19700101-000000".
std::string stamp(std::uint64_t secs) {
  const auto t = platform::utc_parts(secs);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", t.year, t.month, t.day, t.hour, t.minute,
                     t.second);
}

// Stamps have a resolution of one second. A second run within that second finds the directory
// taken and adds its process id, as in "20250101-000000-4242". Nothing is reserved here;
// `real_run` creates the directory.
std::string new_id() {
  const std::string text = stamp(now_secs());
  std::error_code ec;
  // Looks at the entry itself, so a dangling link also counts as taken. A missing directory may be
  // reported through `ec` or as not found, and both leave the plain stamp in use.
  const auto st = fs::symlink_status(paths::run_dir(text), ec);
  if (ec || !fs::exists(st)) return text;
  return fmt::format("{}-{}", text, ::getpid());
}
}  // namespace run::id

namespace run::record {

fs::path path_for(const std::string& id) { return paths::run_dir(id) / "run.toml"; }

Result<std::string> encode(const RunRecord& r) {
  auto text = vesk::record::write_toml(r);
  if (!text) return fail(Error::cli(fmt::format("encode run.toml: {}", text.error())));
  return *text;
}

// Writes the whole record each time, so a caller has to hold every field that should survive.
Result<void> save(const RunRecord& r) {
  auto text = encode(r);
  if (!text) return fail(std::move(text.error()));
  const fs::path path = path_for(r.id);
  if (auto w = util::atomic_write(path, *text); !w) {
    return fail(Error::cli(
        fmt::format("write {}: {}", path.string(), recipe::io::os_error_text(w.error()))));
  }
  return {};
}

Result<RunRecord> load_path(const fs::path& path) {
  auto text = recipe::io::read_text(path);
  if (!text) return fail(Error::cli(fmt::format("read {}: {}", path.string(), text.error().text)));
  auto r = vesk::record::read_toml<RunRecord>(*text);
  // Same split as for recipes: unreadable is a Cli error, unparsable a Config error.
  if (!r) return fail(Error::config(fmt::format("{}: {}", path.string(), r.error().text)));
  return *r;
}

Result<RunRecord> load(const std::string& id) { return load_path(path_for(id)); }

}  // namespace run::record

namespace run::spawn {

std::string LineSplitter::take() {
  std::string line = std::move(pending_);
  // A moved-from string has an unspecified value, so it is emptied before the next line gathers in
  // it.
  pending_.clear();
  // Drops one carriage return, so CRLF output gives the same line as LF. Converting to UTF-8 after
  // that, on the whole line, keeps a character split between two reads intact.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return util::to_utf8_lossy(line);
}

Result<Spawned> start(const flags::argv::Launch& launch) {
  const which_bin::Program program = which_bin::resolve(launch.program);
  rt::Command cmd;
  // The resolved program may need leading words of its own; they go between the program and the
  // launch arguments, and `print_dry` shows the same order.
  cmd.argv.push_back(program.program);
  cmd.argv.insert(cmd.argv.end(), program.lead.begin(), program.lead.end());
  cmd.argv.insert(cmd.argv.end(), launch.args.begin(), launch.args.end());
  cmd.in = rt::Stdio::Inherit;
  // Both outputs are pipes, which obliges the caller to drain them with `stream`; a trainer facing
  // a full pipe would block.
  cmd.out = rt::Stdio::Pipe;
  cmd.err = rt::Stdio::Pipe;
  auto child = rt::Child::spawn(cmd);
  if (!child) {
    return fail(Error::cli(fmt::format("spawn {}: {} (is mlx-lm installed?)", launch.program,
                                       child.error().message())));
  }
  // Taken before the move: a braced list is evaluated left to right, so asking for the pid inside
  // it would address a moved-from child.
  const auto pid = static_cast<std::uint32_t>(child->pid());
  return Spawned{std::move(*child), pid};
}

namespace {
// Reads `fd` to its end (or a read error), handing each complete line to `emit`.
template <class F>
void read_lines(int fd, F&& emit) {
  LineSplitter split;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A read error is treated as the end of the output. The trainer's exit status, collected
      // later, decides how the run went.
      break;
    }
    if (n == 0) break;
    split.feed(std::string_view(buf, static_cast<std::size_t>(n)), emit);
  }
  split.finish(emit);
}
}  // namespace

// Returns after both pipes have ended and the child was waited for. `on_line` runs on the calling
// thread alone, so callbacks need no lock; the price is that stderr lines arrive after the last
// stdout line, not in between.
Result<rt::ExitStatus> stream(Spawned& spawned,
                              const std::function<void(const std::string&)>& on_line) {
  rt::Fd err = std::move(spawned.child.stderr_pipe());
  rt::Fd out = std::move(spawned.child.stdout_pipe());
  std::vector<std::string> err_lines;
  std::thread err_reader;
  if (err) {
    // Drains stderr while this thread reads stdout. Without it a trainer that fills the stderr
    // pipe would block, stdout would never end, and both sides would wait for each other.
    err_reader = std::thread([fd = err.get(), &err_lines] {
      read_lines(fd, [&](std::string line) { err_lines.push_back(std::move(line)); });
    });
  }
  if (out) read_lines(out.get(), [&](const std::string& line) { on_line(line); });
  out.reset();
  // The join comes before `err` is closed and before `err_lines` is read: until then the thread
  // uses the descriptor and owns the list.
  if (err_reader.joinable()) err_reader.join();
  err.reset();
  for (const auto& line : err_lines) on_line(line);
  // Waiting before the pipes are drained could hang, as the child may be blocked on a full one.
  auto status = spawned.child.wait();
  if (!status) return fail(Error::cli(fmt::format("wait mlx_lm.lora: {}", status.error().message())));
  return *status;
}

}  // namespace run::spawn

namespace run::stream {

// fmt would spell the first case "nan"; finite values get three decimals, so 1.2346 gives "1.235".
std::string loss3(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  return fmt::format("{:.3f}", v);
}

// Turns a trainer line into a progress line, for example "iter   10/60  train loss 1.235", and
// passes unrecognised lines through unchanged. `last` changes on loss lines alone, so at the end
// it holds the latest values, not the best. `steps` is just the total shown.
void emit(const std::string& line, std::uint32_t steps, LastLosses& last, std::ostream& out) {
  const auto c = parse::classify(line);
  if (const auto* r = std::get_if<parse::Report>(&c)) {
    out << fmt::format("iter {:>4}/{}  train loss {}\n", r->iter, steps, loss3(r->train_loss));
    last.train = r->train_loss;
  } else if (const auto* v = std::get_if<parse::ValLoss>(&c)) {
    out << fmt::format("iter {:>4}/{}  val loss {}\n", v->iter, steps, loss3(v->val_loss));
    last.val = v->val_loss;
  } else if (const auto* s = std::get_if<parse::Saved>(&c)) {
    out << fmt::format("iter {:>4}/{}  saved adapter\n", s->iter, steps);
  } else {
    out << line << '\n';
  }
  // Flushed per line, so progress shows at once even when the output is a pipe or a file.
  out.flush();
}

}  // namespace run::stream

namespace run::events {

fs::path path_for(const std::string& id) { return paths::run_dir(id) / "events.jsonl"; }

// The shortest text that reads back as the same double. JSON has no NaN or infinity, hence null.
std::string f64_json(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, res.ptr);
  // Keeps whole numbers recognisable as floating point: 2 becomes "2.0", while 0.5 and 1e-05
  // already carry a mark and stay.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::string f32_plain_json(float v) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  // Shortest digits for a float, without an exponent and without ".0": 2 stays "2". 64 characters
  // are enough: the largest float has 39 digits, and the smallest needs fewer than 50 characters.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

// The loss is widened to double before printing, so 0.1f appears as 0.10000000149011612 here,
// whereas the validation loss goes through the float printer and would show 0.1.
std::string report_json(std::uint32_t iter, float loss, std::optional<float> lr,
                        std::optional<float> tokens_per_sec, std::optional<float> peak_mem) {
  // Keys in alphabetical order.
  std::string s = fmt::format("{{\"iter\":{},\"kind\":\"report\",\"loss\":{}", iter,
                              f64_json(static_cast<double>(loss)));
  auto opt = [&](const char* key, std::optional<float> v) {
    // An unset value leaves its key out; a set but non-finite one is written as null.
    if (v) s += fmt::format(",\"{}\":{}", key, f64_json(static_cast<double>(*v)));
  };
  opt("lr", lr);
  opt("peak_mem", peak_mem);
  opt("tokens_per_sec", tokens_per_sec);
  s += '}';
  return s;
}

std::string to_json(const std::string& line) {
  const auto c = parse::classify(line);
  if (const auto* r = std::get_if<parse::Report>(&c)) {
    return report_json(r->iter, r->train_loss, r->learning_rate, r->tokens_per_sec, r->peak_mem);
  }
  if (const auto* v = std::get_if<parse::ValLoss>(&c)) {
    return fmt::format("{{\"kind\":\"val_loss\",\"iter\":{},\"loss\":{}}}", v->iter,
                       f32_plain_json(v->val_loss));
  }
  if (const auto* s = std::get_if<parse::Saved>(&c)) {
    return fmt::format("{{\"kind\":\"saved\",\"iter\":{}}}", s->iter);
  }
  // Invalid bytes become the replacement character instead of an exception. The dump is compact
  // and escapes line breaks, so an event stays on one line of the file.
  const std::string text =
      nlohmann::json(line).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return "{\"kind\":\"other\",\"line\":" + text + "}";
}

// Opens and closes the file for each line, so no descriptor is held during a run and each call
// stands alone.
Result<void> write_line(const fs::path& path, const std::string& text) {
  auto os = [](int e) { return recipe::io::os_error_text(std::error_code(e, std::generic_category())); };
  // A bare file name has an empty parent, and there is nothing to create for it.
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
      return fail(Error::cli(fmt::format("mkdir {}: {}", path.parent_path().string(),
                                         recipe::io::os_error_text(ec))));
    }
  }
  // O_APPEND places the write at the current end of the file, even if another process has added to
  // it since the open.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fail(Error::cli(fmt::format("open {}: {}", path.string(), os(errno))));
  // The line break is joined on first so that one write carries both; with two writes another
  // appender could get in between.
  const std::string data = text + "\n";
  const ssize_t n = ::write(fd, data.data(), data.size());
  // Saved because `close` may change errno; it means something just when `n` is negative.
  const int e = errno;
  ::close(fd);
  if (n < 0) return fail(Error::cli(fmt::format("write {}: {}", path.string(), os(e))));
  // A short write is reported, not continued: the part already written stays in the file.
  if (static_cast<std::size_t>(n) != data.size()) {
    return fail(Error::cli(fmt::format("write {}: failed to write whole buffer", path.string())));
  }
  return {};
}

Result<void> append(const std::string& id, const std::string& line) {
  return write_line(path_for(id), to_json(line));
}

}  // namespace run::events

namespace run::execute {

Result<TrainRecipe> load_recipe(const std::optional<std::string>& path) {
  // A file named by the caller must exist, while the standard recipe may be missing and then means
  // the defaults.
  if (path) return recipe::io::load(*path);
  return recipe::io::load_or_default(paths::recipe_path());
}

std::string exit_text(const rt::ExitStatus& status) {
  if (status.code) {
    const auto code = static_cast<std::uint32_t>(*status.code);
    // Codes with the top bit set are shown in hexadecimal: -1 gives "exit code: 0xffffffff", 3
    // gives "exit code: 3". Without a code, the status describes itself.
    if (code & 0x80000000u) return fmt::format("exit code: {:#x}", code);
    return fmt::format("exit code: {}", code);
  }
  return status.display();
}

namespace {

// While a run's trainer works, an interrupt of this program (Ctrl+C, SIGTERM, SIGHUP) ends the
// trainer rather than this program, so that the run is recorded before it exits; a second one
// kills the trainer outright.
std::atomic<pid_t> g_trainer_group{0};
// Zero means that no interrupt has come yet. Atomic because the signal handler writes it while
// ordinary code reads it.
std::atomic<int> g_interrupt{0};

// Runs as a signal handler, so it is limited to atomics and `kill`; allocating, locking or
// printing here could deadlock.
void on_interrupt(int sig) {
  // The exchange returns the earlier value: 0 makes this the first interrupt and sends SIGTERM,
  // anything else sends SIGKILL.
  const int before = g_interrupt.exchange(sig);
  const pid_t pg = g_trainer_group.load();
  // A negative pid addresses the whole process group, so the trainer's own children are reached
  // too. The test for a positive group matters: `kill(0, ...)` would signal this program's group.
  if (pg > 0) ::kill(-pg, before == 0 ? SIGTERM : SIGKILL);
}

// Installs the handlers for its lifetime and puts the previous ones back. The state is global, so
// two of these must not be alive at once.
class InterruptForward {
 public:
  explicit InterruptForward(pid_t group) {
    // Both globals are set before any handler is installed, so a signal cannot meet values left by
    // an earlier run.
    g_interrupt.store(0);
    g_trainer_group.store(group);
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    // Lets blocking calls such as the pipe reads resume after the handler instead of failing with
    // EINTR.
    sa.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &sa, &old_[i]);
  }
  ~InterruptForward() {
    // The old handlers return first and the group is cleared after that, so an interrupt caught by
    // ours still has a trainer to reach.
    for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &old_[i], nullptr);
    g_trainer_group.store(0);
  }
  InterruptForward(const InterruptForward&) = delete;
  InterruptForward& operator=(const InterruptForward&) = delete;
  // The first interrupt received, or 0.
  int signal() const { return g_interrupt.load(); }

 private:
  // `old_` is indexed in parallel with this list, so the two sizes have to change together.
  static constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};
  std::array<struct sigaction, 3> old_{};
};

std::string signal_name(int sig) {
  switch (sig) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return fmt::format("signal {}", sig);
  }
}

}  // namespace

// The order is: find the trainer, make the directory, record "running", start, add the pid,
// stream, then write the outcome. The record is read back once before the last write, as it may
// have changed on disk meanwhile.
Result<void> real_run(const TrainRecipe& recipe, std::ostream& out) {
  // Checked before anything is written, so a missing trainer leaves no run directory behind.
  const which_bin::Program trainer = which_bin::resolve("mlx_lm.lora");
  if (!trainer.path) {
    return fail(Error::cli(
        "no trainer: neither mlx_lm.lora nor mlx-tarvo-server is on PATH — install one or skip "
        "to `vesk train run --dry-run`"));
  }
  const std::string id = id::new_id();
  const fs::path dir = paths::run_dir(id);
  {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
      return fail(Error::cli(fmt::format("mkdir {}: {}", dir.string(), recipe::io::os_error_text(ec))));
    }
  }
  // The yaml path lies inside the run directory, which is why that is created first.
  auto launch = flags::argv::build(recipe, dir / "mlx.yaml");
  if (!launch) return fail(std::move(launch.error()));
  RunRecord rec;
  rec.id = id;
  rec.status = "running";
  rec.started_at = id::iso_now();
  rec.recipe = recipe;
  // Saved ahead of the start: if the record cannot be written, no trainer is launched.
  if (auto s = record::save(rec); !s) return fail(std::move(s.error()));
  auto spawned = spawn::start(*launch);
  if (!spawned) return fail(std::move(spawned.error()));
  rec.pid = spawned->pid;
  // The second save adds the pid, which is not known before the start.
  if (auto s = record::save(rec); !s) {
    spawned->child.detach();
    return fail(std::move(s.error()));
  }
  out << fmt::format("train run {} pid {}\n", id, spawned->pid);
  out.flush();
  stream::LastLosses last;
  const std::uint32_t steps = recipe.params.max_steps;
  // The trainer runs in a process group of its own, out of reach of the terminal's Ctrl+C:
  // it is ended with this program instead.
  const int exit_slot = rt::note_exit_group(static_cast<pid_t>(spawned->pid));
  int interrupt = 0;
  // A placeholder, as the result has to outlive the inner scope; the call to `stream` replaces it.
  Result<rt::ExitStatus> status = fail(Error::cli("trainer not waited for"));
  {
    // The pid doubles as the group id because the trainer leads its own group. The scope ends once
    // the trainer has been waited for, so later interrupts act on this program as before.
    InterruptForward forward(static_cast<pid_t>(spawned->pid));
    // Each line is shown first and then logged; a failure to log it is ignored so that it cannot
    // end a long training run.
    status = spawn::stream(*spawned, [&](const std::string& line) {
      stream::emit(line, steps, last, out);
      (void)events::append(id, line);
    });
    interrupt = forward.signal();
  }
  // Done before the status check, so the group is given up after a failed wait as well.
  if (exit_slot >= 0) rt::forget_exit_group(exit_slot);
  if (!status) return fail(std::move(status.error()));
  rec.ended_at = id::iso_now();
  rec.final_train_loss = last.train;
  rec.final_val_loss = last.val;
  // The process is gone and the system may reuse its number, so a finished record carries no pid.
  rec.pid.reset();
  // `train stop` records the run as stopped before it ends the trainer; that stays.
  auto on_disk = record::load(id);
  std::string why;
  // `rec` still says "running" from before the start; without this look at the disk the last save
  // would overwrite "stopped". If the record cannot be loaded, the interrupt and the exit status
  // decide.
  if (on_disk && on_disk->status == "stopped") {
    rec.status = "stopped";
    why = "by `vesk train stop`";
  } else if (interrupt != 0) {
    // An interrupt outranks the exit status: a trainer that ends with 0 after SIGTERM still counts
    // as stopped.
    rec.status = "stopped";
    why = "by " + signal_name(interrupt);
  } else {
    rec.status = status->success() ? "completed" : "failed";
  }
  // Comes before the outcome is returned as an error, so failed and stopped runs are on disk too.
  if (auto s = record::save(rec); !s) return fail(std::move(s.error()));
  if (rec.status == "stopped") {
    return fail(
        Error::cli(fmt::format("train run {} stopped {} (last train loss {}, val loss {})", id, why,
                               runs::list::fmt_loss(last.train), runs::list::fmt_loss(last.val))));
  }
  if (rec.status == "failed") {
    return fail(Error::cli(fmt::format("{} exited {}", trainer.name, exit_text(*status))));
  }
  out << fmt::format("train run {}: {}\n", id, "completed");
  return {};
}

// Builds the launch with the same function as a real run, so the arguments shown are the ones a
// run would use, apart from the yaml path. A missing trainer is not an error here.
Result<void> print_dry(const TrainRecipe& recipe, std::ostream& out) {
  const fs::path yaml = paths::dry_run_dir() / "mlx.yaml";
  auto launch = flags::argv::build(recipe, yaml);
  if (!launch) return fail(std::move(launch.error()));
  // What a run executes: the outside trainer by name, or the server's own mode found for it.
  const which_bin::Program trainer = which_bin::resolve(launch->program);
  std::vector<std::string> words = trainer.lead;
  words.insert(words.end(), launch->args.begin(), launch->args.end());
  // Without leading words the plain trainer name is shown rather than the path found for it; with
  // them, the resolved program, as the words make sense just for that one.
  std::string argv_line = "  argv: " + (trainer.lead.empty() ? launch->program : trainer.program);
  for (const auto& a : words) {
    // Quoted for reading alone: a word `a b` is shown as 'a b'. A real run passes the words as
    // separate arguments, without a shell.
    if (a.find(' ') != std::string::npos) {
      argv_line += " '" + a + "'";
    } else {
      argv_line += " " + a;
    }
  }
  out << "train run --dry-run\n";
  out << "  trainer: " << which_bin::describe(trainer) << '\n';
  out << argv_line << '\n';
  out << "  yaml: " << util::to_utf8_lossy(launch->yaml_path.native()) << '\n';
  // Tells whether the variable exists and keeps its value out of the output; an empty one counts
  // as set.
  out << "  env:  HF_TOKEN=" << (std::getenv("HF_TOKEN") != nullptr ? "set" : "unset") << '\n';
  return {};
}

// The recipe is loaded before the mode is chosen, so a bad one fails a dry run just as it fails a
// real run.
Result<void> run(const std::optional<std::string>& config_path, bool dry_run, std::ostream& out) {
  auto recipe = load_recipe(config_path);
  if (!recipe) return fail(std::move(recipe.error()));
  return dry_run ? print_dry(*recipe, out) : real_run(*recipe, out);
}

}  // namespace run::execute

}  // namespace vesk::train
