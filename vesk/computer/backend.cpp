// The choice of backend by configuration, and the observing operations built on it.
#include "vesk/computer/backend.h"

#include <fmt/format.h>

#include "vesk/computer/backend_seam.h"
#include "vesk/computer/desktop.h"
#include "vesk/computer/desktop_layer.h"
#include "vesk/computer/run_scope.h"
#include "vesk/computer/session.h"
#include "vesk/computer/snapshot.h"
#include "vesk/computer/util.h"

namespace vesk::computer {

namespace backend {
namespace {
// Picks the backend named in the configuration and uses it to list applications or capture the
// state of one. get_app_state settles the target from its argument or the saved session, has the
// backend capture it, then creates a snapshot id and saves it in the session, if there is one. An
// action must later present that saved id, so a capture has to come first. The function here holds
// one process-wide maker, which takes the place of the real backends once set.
Maker& test_maker() {
  static Maker m;
  return m;
}
}  // namespace

void set_maker_for_tests(Maker maker) { test_maker() = std::move(maker); }

// The result is inverted: a value is the refusal text, and nullopt means the name is known.
// backend_for calls this first, so even a test maker sees only the two known names, and its last
// return can take osascript as given.
std::optional<std::string> unknown_backend(const config::ComputerConfig& config) {
  if (config.backend == "cua-driver" || config.backend == "osascript") return std::nullopt;
  return fmt::format(
      "unknown [computer] backend {}; use \"osascript\" or \"cua-driver\" "
      "(~/.vesk/computer.toml or /settings)",
      util::quoted(config.backend, false));
}

std::expected<std::unique_ptr<ComputerBackend>, std::string> backend_for(
    const config::ComputerConfig& config) {
  if (auto unknown = unknown_backend(config)) return std::unexpected(std::move(*unknown));
  if (test_maker()) return test_maker()(config.backend, config);
  if (config.backend == "cua-driver")
    return make_cua_driver_backend(config.cua_command, config.cua_telemetry);
  return make_osascript_backend();
}
}  // namespace backend

std::expected<nlohmann::json, std::string> list_apps_backend() {
  auto b = backend::backend_for(config::load_config());
  if (!b) return std::unexpected(b.error());
  return (*b)->list_apps();
}

namespace app_state {

std::expected<nlohmann::json, std::string> get_app_state(std::optional<std::string> app,
                                                         std::optional<std::string> mode) {
  const config::ComputerConfig cfg = config::load_config();
  if (cfg.backend == "osascript") {
    if (auto gate = desktop_layer::layer().available(); !gate) return std::unexpected(gate.error());
  }
  auto read = session::read_session();
  std::optional<session::ComputerSession> sess;
  // A session that cannot be read counts as none: with an app given, the capture still runs, but
  // its id is saved nowhere.
  if (read) sess = std::move(*read);

  std::string target;
  if (app) {
    target = *app;
    // The user named the session's application; the model may not move it elsewhere on its
    // own: the user is asked, and without anyone to ask the move is refused.
    if (sess && sess->enabled && !desktop::detail::ascii_iequals(*app, sess->target_app)) {
      const std::string question = fmt::format(
          "The model asks to move computer use from {} to {}, which you did not name. Allow? "
          "[y/N]",
          util::quoted(sess->target_app, false), util::quoted(*app, false));
      // Only an enabled session raises the question, and names that differ just in ASCII case
      // count as the same app. An agreed move is saved further down, once the capture has
      // succeeded.
      const run_scope::Asker* ask = run_scope::asker();
      if (ask == nullptr)
        return std::unexpected(fmt::format(
            "refused: the computer-use session is for {}; a non-interactive run cannot move it "
            "to {} (the user names the application with /computer use <app>)",
            util::quoted(sess->target_app, false), util::quoted(*app, false)));
      if (!(*ask)(question))
        return std::unexpected(
            fmt::format("refused by the user: the computer-use session stays on {}; do not use {}",
                        util::quoted(sess->target_app, false), util::quoted(*app, false)));
    }
  } else if (sess) {
    target = sess->target_app;
  } else {
    return std::unexpected("provide app or run /computer use <app>");
  }
  const std::string m = mode ? *mode : cfg.capture_mode;
  if (m != "ax" && m != "som" && m != "vision")
    return std::unexpected(
        fmt::format("bad mode {}; use som, vision, or ax", util::quoted(m, false)));

  auto b = backend::backend_for(cfg);
  if (!b) return std::unexpected(b.error());
  auto captured = (*b)->capture(target, m);
  if (!captured) return std::unexpected(captured.error());
  nlohmann::json value = std::move(*captured);

  // Hashed before snapshot_id is added, so equal captures give equal hashes; the id also carries
  // the time in milliseconds.
  const std::string hash = util::stable_hash(util::compact(value));
  const std::string id = fmt::format("cu-{}-{}", util::now_ms(), hash);

  if (sess) {
    // Has to be worked out before the next line overwrites target_app.
    const bool same_app = target == sess->target_app;
    sess->target_app = target;
    sess->target_pid.reset();
    if (value.is_object()) {
      auto pid = value.find("pid");
      if (pid != value.end()) {
        // The JSON library also counts unsigned numbers as integers, so unsigned is tested first.
        // The other branch takes signed values, and a negative one leaves the pid unset.
        if (pid->is_number_unsigned()) {
          sess->target_pid = static_cast<std::uint32_t>(pid->get<std::uint64_t>());
        } else if (pid->is_number_integer() && pid->get<std::int64_t>() >= 0) {
          sess->target_pid = static_cast<std::uint32_t>(pid->get<std::int64_t>());
        }
      }
    }
    auto bundle = value.is_object() ? value.find("bundle_id") : value.end();
    if (value.is_object() && bundle != value.end() && bundle->is_string()) {
      sess->target_bundle_id = bundle->get<std::string>();
    } else if (!same_app) {
      // Keeping the former app's id would make run_action test the wrong bundle against the deny
      // and allow lists; without one it looks the id up. For an unchanged app the known id stays.
      sess->target_bundle_id.reset();
    }
    sess->last_snapshot_id = id;
    sess->last_state_hash = hash;
    sess->paused_reason.reset();
    sess->updated_at_ms = util::now_ms();
    // Saved before the id is returned, so a failed write gives the caller an error, not an id that
    // the stored session does not hold.
    if (auto w = session::write_session(*sess); !w) return std::unexpected(w.error());
  }

  if (value.is_object()) {
    value["snapshot_id"] = id;
    value["state_hash"] = hash;
    value["note"] = kSnapshotNote;
  }
  return value;
}

}  // namespace app_state

namespace tcc {
// Runs the desktop check whatever backend is configured, while get_app_state asks for it only with
// osascript.
std::expected<void, std::string> tcc_preflight() { return desktop_layer::layer().available(); }
}  // namespace tcc

}  // namespace vesk::computer
