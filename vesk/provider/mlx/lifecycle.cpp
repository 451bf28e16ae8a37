// The local server's lifecycle: readiness before requests, clean-up by the last process out.
#include "vesk/provider/mlx/lifecycle.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <cstdio>
#include <mutex>
#include <thread>

#include "vesk/provider/mlx/backend.h"
#include "vesk/provider/mlx/local_stack.h"
#include "vesk/provider/mlx/probes.h"
#include "vesk/util/env_lock.h"

namespace vesk::provider::mlx::lifecycle {

namespace {

// Guards `g_waits`. It is held only while the value is copied or swapped, never during a sleep or
// a poll.
std::mutex g_waits_mutex;
Waits g_waits;

// A wait that outlasts a second says on standard error what it waits for, once: otherwise a
// start-up can sit for minutes with nothing on the screen.
class WaitNotice {
 public:
  // The clock starts with the object, so time spent probing and starting the server counts towards
  // the delay too.
  explicit WaitNotice(const MlxSettings& s)
      : text_(fmt::format("waiting for the local server on {}:{} …\n", s.host, s.port)) {}
  // Called on each poll, and silent until `notice_after` has passed. With the default 600ms poll
  // and nothing slow before it, the polls at 0 and 600ms print nothing and the one at 1200ms does.
  void tick() {
    if (said_ || std::chrono::steady_clock::now() - since_ < waits().notice_after) return;
    said_ = true;
    std::fputs(text_.c_str(), stderr);
    std::fflush(stderr);
  }

 private:
  std::string text_;
  std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();
  bool said_ = false;
};

// `why` is placed before "which the local server never does", so it has to read as something done,
// such as "/health answered HTTP 404".
Error held_by_other(const MlxSettings& s, const std::string& why) {
  return Error::provider(fmt::format(
      "another program holds {}:{} ({}, which the local server never does). Stop that "
      "program, or run the local server on another port: set VESK_MLX_PORT (or `port` under "
      "[mlx] in ~/.vesk/config.toml).",
      s.host, s.port, why));
}

}  // namespace

Waits waits() {
  std::lock_guard lock(g_waits_mutex);
  return g_waits;
}

// Keeps the replaced value for the destructor. Nested scopes must therefore end in reverse order,
// or an outer value would come back too early.
ScopedWaits::ScopedWaits(Waits w) {
  std::lock_guard lock(g_waits_mutex);
  previous_ = std::exchange(g_waits, w);
}

ScopedWaits::~ScopedWaits() {
  std::lock_guard lock(g_waits_mutex);
  g_waits = previous_;
}

// The condition is asked once more after the deadline, so a change during the last sleep still
// counts, and a zero limit still gets one check. A sleep is not shortened to the time left, so the
// call can overrun `limit` by about one poll.
bool wait_until(std::chrono::milliseconds limit, const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto poll = waits().poll;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return false;
    std::this_thread::sleep_for(poll);
  }
  return !condition();
}

namespace ensure_running_ {

Result<MlxSettings> resolve_settings() {
  MlxSettings s = MlxSettings::resolve();
  if (s.model.empty()) {
    auto found = discover_default_model_id();
    if (!found || found->empty()) {
      return fail(Error::provider(
          "No local model found on this machine. Install weights first, then retry:\n"
          "• List what is already on disk: `vesk train models`\n"
          "• Raziduvo lane: `vesk raziduvo update <hf-org/repo>` then `vesk raziduvo promote …`\n"
          "• Or drop a catalog folder under install-models/catalog/<id>/model.toml and run its "
          "install flow\n"
          "• Cloud providers: `vesk switch <provider>` with API keys set\n"
          "Nothing is hardcoded — the app only uses models it can actually see."));
    }
    // Pinning the find in the environment lets later `resolve()` calls, such as those in `status`
    // and `on_exit`, see the same model without another discovery.
    vesk::util::env::set("VESK_MLX_MODEL", found->c_str());
    s = MlxSettings::resolve();
  }
  if (s.backend != config::BackendKind::Auto) return s;
  auto detected = probe();
  if (!detected) {
    return fail(Error::provider(
        "vesk's local engine is not installed or not running.\n"
        "• Install it: Vesk Code Manager › Install › Engine (macOS: mlx-tarvo, Windows: "
        "win-tarvo),\n"
        "• or from the Vesk Code Manager folder run: `./vesk-code-manager install engine`\n"
        "• Pick a model: Vesk Code Manager › Model (or `./vesk-code-manager model activate "
        "<folder>`)\n"
        "vesk starts the engine by itself on the next run. To use a cloud model instead: `vesk "
        "-p <provider>`."));
  }
  // The detected name may itself be "auto", so the settings returned here can still have the kind
  // `Auto`; the next call then probes again.
  vesk::util::env::set("VESK_MLX_BACKEND", detected->backend);
  vesk::util::env::set("VESK_MLX_PORT", std::to_string(detected->port));
  // Detection can only turn autostart off. A runtime that may be started leaves the user's own
  // setting as it is.
  if (!detected->autostart) vesk::util::env::set("VESK_MLX_AUTOSTART", "0");
  return MlxSettings::resolve();
}

}  // namespace ensure_running_

// Takes the settings, brings the port up, then waits for the model, and registers this process
// only when all of that has succeeded.
Result<void> ensure_running() {
  auto settings = ensure_running_::resolve_settings();
  if (!settings) return fail(std::move(settings.error()));
  const MlxSettings& s = *settings;
  const backend::ServerBackend& b = backend::backend_for(s.backend);
  const std::string_view label = config::label(s.backend);
  const std::string url = s.base_url();

  // One notice serves both waits below, so a slow start followed by a slow load still prints a
  // single line.
  WaitNotice notice(s);
  // Remembered before any start, because the registration at the end needs to know whether this
  // call brought the server up.
  const bool was_up = backend::is_server_up(s);
  if (!was_up) {
    if (!s.autostart) {
      return fail(Error::provider(
          fmt::format("{} server is not running at {} and autostart is disabled. Start it with "
                      "`/server start` or set VESK_MLX_AUTOSTART=1.",
                      label, url)));
    }
    if (auto r = b.start_server(s); !r) return r;
    const bool timed_out = wait_until(waits().server_start, [&] {
      notice.tick();
      return backend::is_server_up(s);
    });
    if (timed_out) {
      return fail(
          Error::provider(fmt::format("{} server did not come up at {} within 60s.", label, url)));
    }
  }
  bool loaded = false;
  // A backend that loads lazily is not asked for readiness, and `loaded` stays false, so this call
  // claims no model for unloading at exit.
  if (!b.loads_lazily()) {
    // An answer that is not our server's ends the wait at once: it would never turn ready.
    std::optional<std::string> not_ours;
    // A model the server reports failed ends the wait at once too, with the server's reason.
    std::optional<std::string> failed;
    auto ready = [&] {
      backend::ServerBackend::Readiness r = b.readiness(s);
      if (r.not_ours) not_ours = std::move(r.not_ours);
      if (r.failed) failed = std::move(r.failed);
      return r.ready;
    };
    auto load_failed = [&] {
      return Error::provider(
          fmt::format("model `{}` failed to load at {}: {}", s.model, url, *failed));
    };
    // A model that is ready on the first ask was not loaded by this call, so `loaded` stays false
    // for it as well.
    if (!ready()) {
      if (not_ours) return fail(held_by_other(s, *not_ours));
      // A failure reported before this load was asked for may be an earlier model's.
      failed.reset();
      if (auto r = b.load_model(s); !r) return r;
      const bool timed_out = wait_until(waits().model_ready, [&] {
        notice.tick();
        // `ready()` has to run first, since it fills the other two. Any of the three ends the wait
        // as "not timed out", so the checks below tell the outcomes apart.
        return ready() || not_ours.has_value() || failed.has_value();
      });
      if (not_ours) return fail(held_by_other(s, *not_ours));
      if (failed) return fail(load_failed());
      if (timed_out) {
        return fail(Error::provider(
            fmt::format("model `{}` did not become ready at {} within 180s.", s.model, url)));
      }
      loaded = true;
    }
  }
  // Coming last, this leaves no registration behind when an earlier step returns an error.
  registry::register_process(std::string(label), s.model, !was_up, loaded);
  return {};
}

ServerStatus status() {
  ServerStatus st;
  st.settings = MlxSettings::resolve();
  st.registry = registry::snapshot();
  st.up = backend::is_server_up(st.settings);
  // The model list is asked for only when the server answers; otherwise `loaded` stays empty.
  if (st.up) st.loaded = backend::loaded_models(st.settings);
  return st;
}

void on_exit() {
  if (!registry::probe::exists()) return;
  const registry::State left = registry::deregister();
  // Other agents still use the server, so neither the model nor the server is touched.
  if (!left.pids.empty()) return;
  const MlxSettings s = MlxSettings::resolve();
  const backend::ServerBackend& b = backend::backend_for(s.backend);
  // Both steps need the setting and the record that an agent did the loading or starting, so a
  // server the user started stays up. Unloading goes before the stop, and failures are ignored
  // because the process is leaving anyway.
  if (s.auto_unload && left.vesk_loaded_model) (void)b.unload_model(s);
  if (s.auto_stop && left.vesk_started_server) (void)b.stop_server(s);
}

}  // namespace vesk::provider::mlx::lifecycle
