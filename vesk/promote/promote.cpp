/*
 * Promotes a scored candidate model into its final slot, rolls a slot back, and moves the running
 * model server onto the result. A promotion copies the candidate into a numbered weights folder,
 * stages it, moves the old active link into history and creates a new one; a rollback points
 * active at the target of the newest history link. Both then record the active model and call
 * apply_after_promote. The server code shares state through environment variables: the model is
 * bound there before settings are resolved, and a restart ends by checking which model the server
 * lists.
 */
#include "vesk/promote/promote.h"

#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <thread>
#include <vector>

#include "vesk/provider/mlx/backend.h"
#include "vesk/provider/mlx/lifecycle.h"
#include "vesk/provider/mlx/probes.h"
#include "vesk/provider/mlx/registry.h"
#include "vesk/raziduvo/config.h"
#include "vesk/raziduvo/copy_tree.h"
#include "vesk/raziduvo/history_index.h"
#include "vesk/raziduvo/paths.h"
#include "vesk/raziduvo/ssd_stage.h"
#include "vesk/raziduvo/unfinished.h"
#include "vesk/util/env_lock.h"
#include "vesk/util/trash.h"
#include "vesk/util/utf8.h"

namespace vesk::raziduvo::ops {
namespace fs = std::filesystem;
namespace mlx = provider::mlx;
namespace {

std::string os_text(const std::error_code& ec) { return Error::io(ec).message(); }

// Gives nothing for a name that does not parse as an index, which is how the callers pass over
// other entries.
std::optional<std::uint64_t> index_of(const fs::path& entry) {
  return history_index::parse_history_index::parse_history_index(
      util::to_utf8_lossy(entry.filename().string()));
}

// The model servers started on `port`, found by their command lines: each one's pid and
// arguments.
std::vector<std::pair<pid_t, std::vector<std::string>>> server_commands_on_port(
    std::uint16_t port) {
  std::vector<std::pair<pid_t, std::vector<std::string>>> out;
  std::error_code ec;
  const std::string want = std::to_string(port);
  // Processes come and go during the scan: an error from the iterator ends it, and a process whose
  // command line cannot be opened is skipped.
  for (fs::directory_iterator it("/proc", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Process directories in /proc have all-digit names; the check also means that the later stol
    // gets nothing but digits.
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream in(it->path() / "cmdline", std::ios::binary);
    if (!in) continue;
    std::vector<std::string> args;
    std::string arg;
    char c;
    while (in.get(c)) {
      // In cmdline a NUL byte ends each argument, so a NUL completes the one being collected.
      if (c == '\0') {
        args.push_back(std::move(arg));
        // clear() gives the moved-from string a known empty state.
        arg.clear();
      } else {
        arg.push_back(c);
      }
    }
    // Kernel threads, for example, have an empty command line.
    if (args.empty()) continue;
    const bool server = std::any_of(args.begin(), args.end(), [](const std::string& a) {
      return a.find("tarvo-server") != std::string::npos ||
             a.find("mlx_lm.server") != std::string::npos;
    });
    if (!server) continue;
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      // The flag and its value must be two separate arguments, and the value must equal the
      // decimal port exactly, so 80 does not match 8080.
      if (args[i] == "--port" && args[i + 1] == want) {
        out.emplace_back(static_cast<pid_t>(std::stol(name)), std::move(args));
        // args has just been moved from, so the loop must not read it again.
        break;
      }
    }
  }
  return out;
}

std::vector<pid_t> servers_on_port(std::uint16_t port) {
  std::vector<pid_t> out;
  for (const auto& [pid, args] : server_commands_on_port(port)) out.push_back(pid);
  return out;
}

// The server names a model by its directory's path or by the directory's name.
bool serves(const mlx::config::MlxSettings& s, const fs::path& model) {
  for (const std::string& id : mlx::backend::loaded_models(s)) {
    if (id == model.string() || id == model.filename().string()) return true;
  }
  return false;
}

// Starts the server on the bound model and confirms that /v1/models lists that model.
Result<void> start_onto(const mlx::config::MlxSettings& s, const fs::path& model) {
  // A switch serves the model whatever the autostart setting says (the program's configuration
  // turns autostart off by default): the server it replaces was running, or was meant to be.
  const auto autostart = util::env::get("VESK_MLX_AUTOSTART");
  (void)util::env::set("VESK_MLX_AUTOSTART", "1");
  // The result is examined only after the variable has been put back, so a failed start restores
  // it too.
  auto running = mlx::lifecycle::ensure_running();
  if (autostart) {
    (void)util::env::set("VESK_MLX_AUTOSTART", *autostart);
  } else {
    // A variable that was absent before is removed again rather than left at "1".
    util::env::unset("VESK_MLX_AUTOSTART");
  }
  if (!running) return fail(running.error());
  // A server can be running and still hold another model, so a successful start alone is not
  // enough.
  if (!serves(s, model)) {
    return fail(Error::provider("mlx server on port " + std::to_string(s.port) +
                                " does not serve " + model.string() + " after the bounce"));
  }
  return {};
}

// Under the automatic backend a server's kind is read off its answers, so once a switch has
// stopped it nothing would say which kind to start again. The kind seen while it answers is
// kept in the environment for the rest of the process, as detection keeps what it finds.
void keep_kind(const mlx::config::MlxSettings& s) {
  if (s.backend == mlx::config::BackendKind::Auto || !mlx::backend::is_server_up(s)) return;
  // The value is compared in lower case; unset, empty and any capitalisation of "auto" all give
  // way to the kind in s.
  std::string named = util::env::get("VESK_MLX_BACKEND").value_or("");
  std::transform(named.begin(), named.end(), named.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!named.empty() && named != "auto") return;  // a kind the user named stays
  (void)util::env::set("VESK_MLX_BACKEND", std::string(mlx::config::label(s.backend)));
}

// Stops the running server (through its backend, and for the kinds whose backend cannot stop
// it, by ending the process that listens on the configured port), starts it on the bound model
// and confirms that /v1/models lists that model.
Result<void> restart_onto(const mlx::config::MlxSettings& s, const fs::path& model) {
  // Must come before the stop, while the server still answers.
  keep_kind(s);
  auto stopped = mlx::backend::backend_for(s.backend).stop_server(s);
  if (!stopped) return fail(stopped.error());
  // A server that is still up after the stop but already serves this model is not killed.
  if (mlx::backend::is_server_up(s) && !serves(s, model)) {
    for (pid_t pid : servers_on_port(s.port)) ::kill(pid, SIGTERM);
    // Waits up to 100 times 100 ms, about 10 seconds, for the server to stop answering. If it
    // still answers then, the check in start_onto decides the outcome.
    for (int i = 0; i < 100 && mlx::backend::is_server_up(s); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  return start_onto(s, model);
}

}  // namespace

namespace promote {
namespace gate::check {
// Refuses an unknown candidate and one without a score alike; a score equal to the minimum passes.
// With a minimum of 0.750, a score of 0.749 fails and 0.750 goes through.
Result<void> check(const types::RaziduvoFile& file, const std::string& name) {
  const double min = file.gate.min_score;
  auto it = std::find_if(file.candidates.begin(), file.candidates.end(),
                         [&](const auto& c) { return c.name == name; });
  if (it == file.candidates.end() || !it->score) {
    return fail(Error::cli(
        fmt::format("candidate '{}' has no recorded score \u2014 run scoring before promote "
                    "(gate.min_score={})",
                    name, min)));
  }
  if (*it->score < min) {
    return fail(Error::cli(
        fmt::format("candidate '{}' score {:.3f} < gate.min_score {:.3f} \u2014 not promoted", name,
                    *it->score, min)));
  }
  return {};
}
}  // namespace gate::check

namespace announce {
// Applies the model first and prints afterwards, so the line tells what was done: a bounce now, or
// a change at the next start.
Result<void> announce(const fs::path& model, std::ostream& out) {
  auto applied = serve_control::apply_after_promote::apply_after_promote(model);
  if (!applied) return fail(applied.error());
  out << (*applied == serve_control::Applied::Bounced
              ? "raziduvo: mlx server bounced onto the promoted model\n"
              : "raziduvo: promoted; takes effect on next mlx server start\n");
  out.flush();
  return {};
}
}  // namespace announce

// The candidate, the score gate and the base lane are checked before anything is written to the
// slot. Copying and staging follow, so a failure there leaves the current active link in place.
// The file naming the active model is saved once the link has been switched, and the server is
// dealt with last, so an error from it comes after the promotion has been recorded.
Result<fs::path> run_promote(const std::string& name, std::ostream& out) {
  auto cfg = config::load::load();
  if (!cfg) return fail(cfg.error());
  const fs::path candidate = cfg->lanes.test / name;
  std::error_code ec;
  (void)fs::status(candidate, ec);
  if (ec || !fs::exists(candidate, ec)) {
    return fail(Error::cli("candidate not found: " + candidate.string()));
  }
  auto file = save::load_file_fresh::load_file_fresh();
  if (!file) return fail(file.error());
  if (auto ok = gate::check::check(*file, name); !ok) return fail(ok.error());
  const fs::path slot = cfg->lanes.final_ / name;
  if (lanes::base::is_under_base::is_under_base(slot, cfg->lanes.base)) {
    return fail(Error::permission("never_mutate_base: writes to " + cfg->lanes.base.string() +
                                  " are forbidden"));
  }
  fs::create_directories(slot, ec);
  if (ec) return fail(Error::cli("mkdir " + slot.string() + ": " + os_text(ec)));
  const fs::path active = slot / "active";
  const fs::path history = slot / "history";
  auto frozen = relocate::freeze_into_final::freeze_into_final(candidate, slot);
  if (!frozen) return fail(frozen.error());
  // The path that stage returns, not the frozen folder's, is what active points at and what the
  // server is given.
  auto served = ssd_stage::stage::stage::stage(*frozen);
  if (!served) return fail(served.error());
  auto rotated = lane_flip::rotate_active_to_history::rotate_active_to_history(
      active, history, file->history.ring_size);
  if (!rotated) return fail(rotated.error());
  if (auto s = lane_flip::atomic_symlink::atomic_symlink(*served, active); !s)
    return fail(s.error());
  file->active_model = name;
  if (auto s = save::save_file::save_file(*file); !s) return fail(s.error());
  if (auto a = announce::announce(*served, out); !a) return fail(a.error());
  return active;
}
}  // namespace promote

namespace relocate::freeze_into_final {
Result<fs::path> freeze_into_final(const fs::path& src, const fs::path& slot) {
  const fs::path weights = slot / "weights";
  std::error_code ec;
  fs::create_directories(weights, ec);
  if (ec) return fail(Error::cli("mkdir " + weights.string() + ": " + os_text(ec)));
  // A version folder is written under a name no reader takes for a version and renamed when
  // complete; what a killed promotion left half-written goes first.
  unfinished::remove_partials(weights);
  const std::string version = lane_flip::next_version::next_version(weights);
  const fs::path dst = weights / version;
  const fs::path partial = weights / unfinished::partial_name(version);
  auto copied = copy_tree::copy_tree(src, partial);
  if (!copied) {
    // The cleanup's own error is ignored, so the caller gets the copy's error.
    fs::remove_all(partial, ec);
    return fail(copied.error());
  }
  // Both names lie in the same directory, so the rename makes the complete folder appear in one
  // step.
  fs::rename(partial, dst, ec);
  if (ec) return fail(Error::cli("rename " + partial.string() + ": " + os_text(ec)));
  return dst;
}
}  // namespace relocate::freeze_into_final

namespace lane_flip {
namespace next_version {
// Takes the highest number plus one, not the count, so gaps do not matter: v2 and v5 give v6. A
// directory that cannot be opened, or that holds no version, gives v1.
std::string next_version(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return "v1";
  std::uint64_t max = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!util::is_valid_utf8(name)) continue;
    if (auto v = history_index::parse_history_index::parse_history_index(name)) {
      max = std::max(max, *v);
    }
  }
  return "v" + std::to_string(max + 1);
}
}  // namespace next_version

namespace rotate_active_to_history {
// Moves the active link itself into history, so the entry keeps pointing at the old model and no
// weights are copied. Returns an empty optional when there is no active link, as in a first
// promotion. The entry is numbered from the history directory, independently of the version folder
// it points to.
Result<std::optional<fs::path>> rotate_active_to_history(const fs::path& active,
                                                         const fs::path& history,
                                                         std::uint64_t ring_size) {
  std::error_code ec;
  (void)fs::symlink_status(active, ec);
  // symlink_status does not follow the link, so an active link whose target is gone still counts
  // and is rotated.
  if (ec || !fs::exists(fs::symlink_status(active, ec))) return std::optional<fs::path>{};
  fs::create_directories(history, ec);
  if (ec) return fail(Error::cli("mkdir " + history.string() + ": " + os_text(ec)));
  const fs::path entry = history / next_version::next_version(history);
  fs::rename(active, entry, ec);
  if (ec) return fail(Error::cli("rotate active\u2192history: " + os_text(ec)));
  // Evicts after the move, so the new entry counts towards ring_size.
  if (auto e = history_evict::evict_overflow::evict_overflow(history, ring_size); !e) {
    return fail(e.error());
  }
  return std::optional<fs::path>(entry);
}
}  // namespace rotate_active_to_history

namespace atomic_symlink {
// Builds the link under a temporary name beside the real one and renames it over: on POSIX the
// rename replaces an existing link in one step, so readers see either the old target or the new
// one. For a link named active and a target ending in v3 the temporary name is active.tmp-v3.
Result<void> atomic_symlink(const fs::path& target, const fs::path& link) {
  const std::string last = target.filename().string();
  // A target with a trailing slash has an empty filename, and "v" is used instead.
  const std::string name = util::is_valid_utf8(last) && !last.empty() ? last : "v";
  fs::path tmp = link;
  tmp.replace_extension("tmp-" + name);
  std::error_code ec;
  fs::create_directory_symlink(target, tmp, ec);
  if (ec) return fail(Error::cli("symlink " + tmp.string() + ": " + os_text(ec)));
  fs::rename(tmp, link, ec);
  if (ec) return fail(Error::cli("swap active " + link.string() + ": " + os_text(ec)));
  return {};
}
}  // namespace atomic_symlink
}  // namespace lane_flip

namespace history_evict::evict_overflow {
// Sends the lowest-numbered entries to the trash until ring_size are left: five entries with a
// ring of 3 lose the two oldest. Names without an index are neither counted nor moved, and a
// history that cannot be opened is no error. A failed move stops the eviction.
Result<void> evict_overflow(const fs::path& history, std::uint64_t ring_size) {
  std::vector<std::pair<std::uint64_t, fs::path>> ring;
  std::error_code ec;
  fs::directory_iterator it(history, ec);
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (auto v = index_of(it->path())) ring.emplace_back(*v, it->path());
  }
  std::stable_sort(ring.begin(), ring.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::size_t remaining = ring.size();
  for (const auto& [_, p] : ring) {
    if (remaining <= ring_size) break;
    if (auto t = util::move_to_trash(p); !t) return fail(t.error());
    --remaining;
  }
  return {};
}
}  // namespace history_evict::evict_overflow

namespace rollback {
namespace mod_newest_history {
// Compares indexes as numbers, so v10 is newer than v9, which an ordering by name would reverse.
std::optional<fs::path> newest_history(const fs::path& history) {
  std::optional<std::pair<std::uint64_t, fs::path>> best;
  std::error_code ec;
  fs::directory_iterator it(history, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto v = index_of(it->path());
    if (v && (!best || *v > best->first)) best.emplace(*v, it->path());
  }
  if (!best) return std::nullopt;
  return best->second;
}
}  // namespace mod_newest_history

namespace run_rollback {
// Works from the slot's history alone, with no score gate, copy or staging. The link being
// replaced goes into history as the newest entry, so with a ring_size of at least 1 a second
// rollback returns to it.
Result<fs::path> run_rollback(const std::string& name, std::ostream& out) {
  auto cfg = config::load::load();
  if (!cfg) return fail(cfg.error());
  const fs::path slot = cfg->lanes.final_ / name;
  const fs::path active = slot / "active";
  const fs::path history = slot / "history";
  auto newest = mod_newest_history::newest_history(history);
  if (!newest) return fail(Error::cli("no history to roll back to for slot '" + name + "'"));
  std::error_code ec;
  // The target is read before the rotation because eviction may remove this entry: with a ring of
  // 1, adding the old active link pushes it out.
  const fs::path target = fs::read_symlink(*newest, ec);
  if (ec) {
    return fail(Error::cli("read history link " + newest->string() + ": " + os_text(ec)));
  }
  auto rotated = lane_flip::rotate_active_to_history::rotate_active_to_history(
      active, history, cfg->file.history.ring_size);
  if (!rotated) return fail(rotated.error());
  if (auto s = lane_flip::atomic_symlink::atomic_symlink(target, active); !s)
    return fail(s.error());
  auto file = save::load_file_fresh::load_file_fresh();
  if (!file) return fail(file.error());
  // The name is set on a newly loaded file rather than on cfg->file, and saved only after the link
  // is in place.
  file->active_model = name;
  if (auto s = save::save_file::save_file(*file); !s) return fail(s.error());
  auto applied = serve_control::apply_after_promote::apply_after_promote(target);
  if (!applied) return fail(applied.error());
  out << (*applied == serve_control::Applied::Bounced
              ? "raziduvo: mlx server bounced onto the rolled-back model\n"
              : "raziduvo: rolled back; takes effect on next mlx server start\n");
  out.flush();
  return active;
}
}  // namespace run_rollback
}  // namespace rollback

namespace serve_control {
namespace env {
// Sets the variable for the whole process, so the binding outlasts the call, even when the restart
// is deferred or fails.
void bind(const fs::path& model) { (void)util::env::set("VESK_MLX_MODEL", model.string()); }
}  // namespace env

namespace apply_after_promote {
// Restarts only a server that is up while the registry snapshot lists no pids. Otherwise it
// returns Deferred, with the model already bound in this process's environment.
Result<Applied> apply_after_promote(const fs::path& model) {
  env::bind(model);
  const auto s = mlx::config::MlxSettings::resolve();
  if (!mlx::registry::snapshot().pids.empty() || !mlx::backend::is_server_up(s)) {
    return Applied::Deferred;
  }
  if (auto r = restart_onto(s, model); !r) return fail(r.error());
  return Applied::Bounced;
}
}  // namespace apply_after_promote

namespace bounce_live {
// Unlike switch_running, this starts a stopped server through plain ensure_running, so the
// autostart setting is left as it is and the served model is not checked here.
Result<void> bounce_live(const fs::path& model) {
  env::bind(model);
  const auto s = mlx::config::MlxSettings::resolve();
  if (mlx::backend::is_server_up(s)) return restart_onto(s, model);
  auto running = mlx::lifecycle::ensure_running();
  if (!running) return fail(running.error());
  return {};
}
}  // namespace bounce_live

namespace server_switch {
// Both branches end in start_onto, so success means that the server lists this model.
Result<void> switch_running(const fs::path& model) {
  env::bind(model);
  const auto s = mlx::config::MlxSettings::resolve();
  if (!mlx::backend::is_server_up(s)) return start_onto(s, model);
  return restart_onto(s, model);
}

// Has an effect only while the server answers, so it must be called before the server is stopped.
void keep_backend_kind() { keep_kind(mlx::config::MlxSettings::resolve()); }

bool serves(const fs::path& model) {
  // The full qualification is needed: a plain serves would find this one-argument function, which
  // hides the outer one.
  return ::vesk::raziduvo::ops::serves(mlx::config::MlxSettings::resolve(), model);
}

// Returns the --model argument of a server process on the configured port, provided the server's
// own listing confirms it; the first match wins. The result is empty when the server is down or no
// command line fits.
std::optional<fs::path> served_path() {
  const auto s = mlx::config::MlxSettings::resolve();
  if (!mlx::backend::is_server_up(s)) return std::nullopt;
  // The listing names the model by its folder's name; the server's command line has the path.
  for (const auto& [pid, args] : server_commands_on_port(s.port)) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "--model" && ::vesk::raziduvo::ops::serves(s, args[i + 1])) {
        return fs::path(args[i + 1]);
      }
    }
  }
  return std::nullopt;
}
}  // namespace server_switch
}  // namespace serve_control

}  // namespace vesk::raziduvo::ops
