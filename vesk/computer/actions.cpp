// The action pipeline, in its fixed order; the first step that refuses ends the call.
#include "vesk/computer/actions.h"

#include <fmt/format.h>

#include <algorithm>

#include "vesk/computer/approval.h"
#include "vesk/computer/backend.h"
#include "vesk/computer/config.h"
#include "vesk/computer/desktop_layer.h"
#include "vesk/computer/util.h"
#include "vesk/computer/verify.h"

namespace vesk::computer {

namespace policy {

// Takes one computer-use action from its JSON input to a JSON result, at most one completed action
// per snapshot. run_action gets the session from require_fresh_action and works on that one object
// until invalidate_snapshot writes it back. A completed action clears the stored snapshot id, so
// the next is refused until a new state capture stores another. Refusals travel as error strings,
// and no step after a refusal runs.
std::expected<session::ComputerSession, std::string> require_fresh_action(
    const nlohmann::json& input) {
  auto s = session::read_session();
  if (!s) return std::unexpected(s.error());
  if (!s->enabled) return std::unexpected("computer session is disabled; run /computer use <app>");
  if (s->mode != "foreground_control")
    return std::unexpected("computer session is observe_only; run /computer use <app>");
  const bool obj = input.is_object();
  if (obj) {
    auto app = input.find("app");
    if (app != input.end() && app->is_string() &&
        !util::ascii_iequal(app->get_ref<const std::string&>(), s->target_app)) {
      return std::unexpected(fmt::format("action app {} does not match session app {}",
                                         util::quoted(app->get_ref<const std::string&>()),
                                         util::quoted(s->target_app)));
    }
  }
  // An input that is no object, such as null or an array, ends here as a missing snapshot_id. An
  // absent or non-string app, by contrast, passes, and run_action goes on with the session's app.
  auto id = obj ? input.find("snapshot_id") : input.end();
  if (!obj || id == input.end() || !id->is_string()) return std::unexpected("missing snapshot_id");
  if (!s->last_snapshot_id)
    return std::unexpected("You first must call computer.get_app_state before taking an action.");
  if (id->get_ref<const std::string&>() != *s->last_snapshot_id)
    return std::unexpected("stale snapshot_id; call computer.get_app_state again before acting");
  return std::move(*s);
}

// require_fresh_action goes by the cleared id and does not look at paused_reason. The caller's
// object changes even when the write fails.
std::expected<void, std::string> invalidate_snapshot(session::ComputerSession& session) {
  session.last_snapshot_id.reset();
  session.paused_reason = "needs_get_app_state";
  session.updated_at_ms = util::now_ms();
  return session::write_session(session);
}

}  // namespace policy

namespace actions {

std::expected<nlohmann::json, std::string> run_action(const std::string& action,
                                                      const nlohmann::json& input) {
  const config::ComputerConfig cfg = config::load_config();
  if (auto blocked = approval::check_blocked(action, input); !blocked)
    return std::unexpected(blocked.error());
  if (cfg.backend == "osascript") {
    if (auto gate = desktop_layer::layer().available(); !gate) return std::unexpected(gate.error());
  }
  auto fresh = policy::require_fresh_action(input);
  if (!fresh) return std::unexpected(fresh.error());
  session::ComputerSession s = std::move(*fresh);

  // The lists below hold bundle ids, so a session without one needs a lookup. An unknown or empty
  // answer is refused, since a denied app could otherwise pass unrecognised.
  std::string bundle;
  if (s.target_bundle_id) {
    bundle = *s.target_bundle_id;
  } else {
    auto found = desktop_layer::layer().bundle_id(s.target_app);
    if (!found || found->empty())
      return std::unexpected("target bundle_id unknown; cannot verify app policy");
    bundle = *found;
  }
  auto listed = [&](const std::vector<std::string>& list) {
    return std::find(list.begin(), list.end(), bundle) != list.end();
  };
  if (listed(cfg.denied_bundle_ids)) {
    return std::unexpected(
        fmt::format("app bundle {} is denied by denied_bundle_ids in ~/.vesk/computer.toml",
                    util::quoted(bundle)));
  }
  // An empty allow list permits every bundle that is not denied. The deny list is tested first, so
  // a bundle on both lists is refused; both compare exactly, case included.
  if (!cfg.allowed_bundle_ids.empty() && !listed(cfg.allowed_bundle_ids)) {
    return std::unexpected(
        fmt::format("app bundle {} is not in allowed_bundle_ids (see ~/.vesk/computer.toml)",
                    util::quoted(bundle)));
  }
  if (action != "wait" && action != "get_app_state" && action != "list_apps") {
    // Takes s itself, not a copy: the session tier may add the action to approved_actions, and
    // invalidate_snapshot later writes s again, which would otherwise erase that approval.
    if (auto tier = approval::check_tier(cfg.approval, action, s); !tier)
      return std::unexpected(tier.error());
  }
  // Returns before a backend is made and before invalidate_snapshot, so the same snapshot_id still
  // passes for the real call.
  if (cfg.dry_run) {
    return nlohmann::json{{"ok", true},
                          {"dry_run", true},
                          {"action", action},
                          {"app", s.target_app},
                          {"bundle_id", bundle},
                          {"input", input},
                          {"note", "dry_run=true in ~/.vesk/computer.toml; action not executed"}};
  }
  auto made = backend::backend_for(cfg);
  if (!made) return std::unexpected(made.error());
  backend::ComputerBackend& b = **made;
  std::optional<verify::Fingerprint> pre;
  if (cfg.verify) pre = verify::before(b, s.target_app);
  auto acted = b.act(action, s.target_app, input);
  // A failed act leaves the stored snapshot id in place, so a retry may present the same one.
  if (!acted) return std::unexpected(acted.error());
  nlohmann::json verification = nullptr;
  if (cfg.verify) verification = verify::after(b, s.target_app, pre);
  if (auto w = policy::invalidate_snapshot(s); !w) return std::unexpected(w.error());
  return nlohmann::json{{"ok", true},
                        {"action", action},
                        {"app", s.target_app},
                        {"backend", b.name()},
                        {"result", std::move(*acted)},
                        {"verification", std::move(verification)},
                        {"next", "Call computer.get_app_state before another action."}};
}

}  // namespace actions

}  // namespace vesk::computer
