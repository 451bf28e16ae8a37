// `train runs`, `train stop` and `train status`.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "vesk/train/commands.h"
#include "vesk/train/flags.h"
#include "vesk/train/paths.h"
#include "vesk/train/run.h"
#include "vesk/util/platform.h"
#include "vesk/util/utf8.h"

namespace vesk::train {

namespace fs = std::filesystem;

namespace runs {

// A dash means that no loss was recorded, while a recorded NaN is printed as `NaN`, so the two can
// be told apart.
std::string list::fmt_loss(std::optional<float> v) {
  if (!v) return "-";
  return run::stream::loss3(*v);
}

// Lists the runs by directory, not by record, so a run whose record cannot be loaded still gets a
// line. A runs directory that cannot be opened counts as having no runs.
void list::run(std::ostream& out) {
  std::error_code ec;
  fs::directory_iterator it(paths::runs_dir(), ec);
  if (ec) {
    out << "train runs: (none)\n";
    return;
  }
  std::vector<fs::path> dirs;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (fs::is_directory(it->path(), type_ec)) dirs.push_back(it->path());
  }
  // Directory iteration has no fixed order. Run names start with date and time, so sorting by name
  // puts the oldest first.
  std::sort(dirs.begin(), dirs.end());
  if (dirs.empty()) {
    out << "train runs: (none)\n";
    return;
  }
  out << "train runs:\n";
  for (const auto& d : dirs) {
    const std::string name = util::to_utf8_lossy(d.filename().native());
    auto rec = run::record::load(d.filename().native());
    if (rec) {
      out << fmt::format("  {}  {}  train={}  val={}\n", name, rec->status,
                         fmt_loss(rec->final_train_loss), fmt_loss(rec->final_val_loss));
    } else {
      out << fmt::format("  {}  (no run.toml)\n", name);
    }
  }
}

// Prints the record as loaded and encoded again, not the bytes of the file. The events line starts
// with `#`, which keeps the output readable as TOML.
Result<void> show::run(const std::string& id, std::ostream& out) {
  auto rec = run::record::load(id);
  if (!rec) return fail(std::move(rec.error()));
  auto text = run::record::encode(*rec);
  if (!text) return fail(std::move(text.error()));
  out << *text;
  const fs::path events = run::events::path_for(id);
  std::error_code ec;
  out << fmt::format("# events: {} ({})\n", events.string(),
                     fs::is_regular_file(events, ec) ? "present" : "missing");
  return {};
}

Result<void> run(const Words& words, std::ostream& out) {
  if (words.empty()) {
    list::run(out);
    return {};
  }
  if (words[0] == "show") {
    if (words.size() < 2) return fail(Error::cli("Usage: vesk train runs show <id>"));
    return show::run(words[1], out);
  }
  // Any first word other than `show` is taken as a run id, so `runs <id>` and `runs show <id>` do
  // the same.
  return show::run(words[0], out);
}

}  // namespace runs

namespace stop {

bool pid_alive(std::uint32_t pid) { return platform::pid_alive(pid); }

// Polls every 50 ms. The process is checked before the clock, so even a limit of zero gives one
// real check, and the wait can run past the limit by about one sleep.
bool wait_until_gone(std::uint32_t pid, std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (!pid_alive(pid)) return true;
    if (std::chrono::steady_clock::now() - start >= limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Tells whether the process was started with `-c <sidecar>`. The kernel gives the arguments
// separated by NUL bytes, so they are split there and a path with spaces stays whole. A process
// that is gone or cannot be read counts as not ours.
bool holds_sidecar(std::uint32_t pid, const fs::path& sidecar) {
  std::ifstream f(fmt::format("/proc/{}/cmdline", pid), std::ios::binary);
  if (!f) return false;
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string all = ss.str();
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  const std::string want = util::to_utf8_lossy(sidecar.native());
  // Looks at neighbouring pairs; `i + 1 < size` keeps a final `-c` without a value in bounds and
  // also holds for an empty list.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-c" && util::to_utf8_lossy(args[i + 1]) == want) return true;
  }
  return false;
}

// Stops the newest run marked running. The record is changed first, then the trainer is signalled,
// and if that fails or the trainer stays alive the old record is put back.
Result<void> run(std::ostream& out) {
  std::error_code ec;
  fs::directory_iterator it(paths::runs_dir(), ec);
  if (ec) return fail(Error::cli("no running train job"));
  std::optional<RunRecord> chosen;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto rec = run::record::load(it->path().filename().native());
    // Entries without a readable record are passed over, so one broken run does not prevent
    // stopping another.
    if (!rec || rec->status != "running") continue;
    // Ids start with `YYYYMMDD-HHMMSS`, so the greater string is the later run.
    if (!chosen || rec->id > chosen->id) chosen = std::move(*rec);
  }
  if (!chosen) return fail(Error::cli("no running train job"));
  RunRecord rec = std::move(*chosen);
  // Changes `rec` itself and clears its pid, so whatever still needs the pid or the old state must
  // copy it before this is called.
  auto mark_stopped = [&]() -> Result<void> {
    rec.status = "stopped";
    rec.ended_at = run::id::iso_now();
    rec.pid.reset();
    return run::record::save(rec);
  };
  if (!rec.pid) {
    // With no pid there is nothing to signal. The record is still closed, so the next stop does
    // not find this run again, but the caller gets an error.
    if (auto s = mark_stopped(); !s) return fail(std::move(s.error()));
    return fail(Error::cli(fmt::format("run {} marked running but has no pid", rec.id)));
  }
  const std::uint32_t pid = *rec.pid;
  // A pid outlives its process: once the trainer is gone the number may name a stranger, so
  // only a process started with this run's sidecar is signalled.
  const bool ours = holds_sidecar(pid, paths::run_dir(rec.id) / "mlx.yaml");
  // Recorded before the trainer is ended, so that the waiting `train run` finds the stop and
  // keeps it rather than taking the trainer's signal for a failure.
  const RunRecord running = rec;
  if (auto s = mark_stopped(); !s) return fail(std::move(s.error()));
  // When the pid is not this run's trainer, no signal is sent and the record simply stays stopped.
  if (ours) {
    if (auto t = platform::terminate(pid); !t) {
      (void)run::record::save(running);
      return fail(Error::cli(fmt::format("kill {}: {}", pid, recipe::io::os_error_text(t.error()))));
    }
    // SIGTERM only asks the process to end, so success is reported once it is gone. After five
    // seconds the record is set back to running, which lets a later stop find it.
    if (!wait_until_gone(pid, std::chrono::seconds(5))) {
      (void)run::record::save(running);
      return fail(Error::cli(fmt::format(
          "train stop: {} pid {} still running after SIGTERM (status left running)", rec.id, pid)));
    }
  }
  out << fmt::format("train stop: {} pid {} stopped\n", rec.id, pid);
  return {};
}

}  // namespace stop

namespace hardware {
namespace {
// Returns the value of the first line whose key matches, as in `model name : X`. The split is at
// the first colon, so a value may hold more of them. An empty or badly encoded value ends the
// search with nothing.
std::optional<std::string> proc_field(const char* file, std::string_view key) {
  std::ifstream f(file);
  std::string line;
  while (std::getline(f, line)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string_view k = std::string_view(line).substr(0, colon);
    while (!k.empty() && (k.back() == ' ' || k.back() == '\t')) k.remove_suffix(1);
    if (k != key) continue;
    std::string_view v = std::string_view(line).substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
    if (v.empty() || !util::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
  }
  return std::nullopt;
}
}  // namespace

std::optional<std::string> chip() { return proc_field("/proc/cpuinfo", "model name"); }

// Reads digits and then a unit: `16318504 kB` gives 16318504 * 1024 = 16710148096 bytes. A bare
// number is taken as bytes, and another unit or a lack of digits gives nothing.
std::optional<std::uint64_t> memory_bytes() {
  auto v = proc_field("/proc/meminfo", "MemTotal");
  if (!v) return std::nullopt;
  // "16318504 kB"
  std::uint64_t n = 0;
  std::size_t i = 0;
  if (i < v->size() && (*v)[i] == '+') ++i;
  const std::size_t digits_from = i;
  while (i < v->size() && (*v)[i] >= '0' && (*v)[i] <= '9') n = n * 10 + static_cast<std::uint64_t>((*v)[i++] - '0');
  if (i == digits_from) return std::nullopt;
  std::string_view unit = std::string_view(*v).substr(i);
  while (!unit.empty() && unit.front() == ' ') unit.remove_prefix(1);
  if (unit == "kB") return n * 1024;
  if (unit.empty()) return n;
  return std::nullopt;
}

std::string format_line(const std::optional<std::string>& chip, std::optional<std::uint64_t> bytes) {
  const std::string name = chip.value_or("unknown chip");
  if (!bytes) return name;
  // Divides by 2^30 and rounds to a whole number, so 16710148096 bytes, about 15.56, is shown as
  // 16.
  return fmt::format("{}, {:.0f} GB unified", name, static_cast<double>(*bytes) / 1073741824.0);
}

std::string line() { return format_line(chip(), memory_bytes()); }

}  // namespace hardware

namespace status {

Readiness check(const TrainRecipe& recipe) {
  Readiness r;
  // A local path wins over an id. The id is then tested as a directory as well, so it is ready
  // only if a folder of that name holds `train.jsonl`.
  r.dataset = !recipe.dataset.path.empty() ? recipe.dataset.path : recipe.dataset.id;
  std::error_code ec;
  // The empty check matters: without it the test would look for `train.jsonl` in the current
  // directory. The error code makes a missing file a plain no instead of an exception.
  r.dataset_ready = !r.dataset.empty() && fs::is_regular_file(fs::path(r.dataset) / "train.jsonl", ec);
  if (auto bin = which_bin::lora_bin()) {
    r.trainer_path = util::to_utf8_lossy(bin->native());
    r.trainer_found = true;
  }
  r.model_set = !recipe.model.id.empty();
  return r;
}

// Reports without changing anything. Missing pieces show as `(unset)` or `no` and still count as
// success; only a recipe that fails to load is an error.
Result<void> run(std::ostream& out) {
  const fs::path path = paths::recipe_path();
  auto rec = recipe::io::load_or_default(path);
  if (!rec) return fail(std::move(rec.error()));
  const Readiness r = check(*rec);
  auto or_unset = [](const std::string& s) { return s.empty() ? std::string("(unset)") : s; };
  out << "train status\n";
  out << "  recipe:        " << path.string() << '\n';
  out << "  model.id:      " << or_unset(rec->model.id) << '\n';
  out << "  model.source:  " << rec->model.source << '\n';
  out << "  model.method:  " << rec->model.method << '\n';
  out << "  dataset:       " << or_unset(r.dataset) << '\n';
  out << "  adapter_dir:   " << rec->run.resolved_adapter_dir().string() << '\n';
  out << "  max_steps:     " << rec->params.max_steps << '\n';
  out << "  lora_rank:     " << rec->params.lora_rank << '\n';
  out << "  learning_rate: " << flags::argv::plain_decimal(rec->params.learning_rate) << '\n';
  out << "  readiness:\n";
  out << "    model set:        " << (r.model_set ? "yes" : "no") << '\n';
  out << "    dataset train.jsonl: " << (r.dataset_ready ? "yes" : "no") << '\n';
  // `trainer_path` is read only when `trainer_found` is set, and `check` sets the two together.
  out << "    mlx_lm.lora:      "
      << (r.trainer_found ? fmt::format("yes ({})", *r.trainer_path) : std::string("no")) << '\n';
  out << "    trainer:          " << which_bin::describe(which_bin::resolve("mlx_lm.lora")) << '\n';
  out << "  hardware:      " << hardware::line() << '\n';
  return {};
}

}  // namespace status

}  // namespace vesk::train
