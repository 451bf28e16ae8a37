// Switching to a model a local runtime serves, with the local inference server's reload.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "vesk/catalog_services/services.h"
#include "vesk/engine/engine.h"
#include "vesk/provider/mlx/settings.h"
#include "vesk/provider/mlx_server/config.h"
#include "vesk/repl/loop/run/switching/switching.h"
#include "vesk/util/rt/process.h"
#include "vesk/util/utf8.h"

namespace vesk::repl::loop::run::pending_drain::apply_model::local_route {

namespace readiness {

// Switches the engine to a model served on this machine. apply works out the route for the catalog
// entry, readiness::allow decides whether the model can be used, and only then is the engine
// switched. On the server route a model that is not yet served must be on disk and is loaded
// through a reload request made with curl, whose output is parsed into success or a message.
// Failures of the disk check, the reload and the switch go into the history as errors.
std::string mlx_reload_target(const ModelEntry& entry, const std::string& model_id) {
  return entry.path ? *entry.path : model_id;
}

// The -w format appends a line break and the HTTP status after the response body, and
// reload_outcome depends on that layout. The request may take up to 600 seconds, that is ten
// minutes.
std::vector<std::string> curl_args(const std::string& base_url, const std::string& target) {
  // Trailing slashes are cut because the path added below starts with one.
  std::string base = base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Built by the JSON library so that quotes or backslashes in a path are escaped.
  const std::string body = nlohmann::json{{"model", target}}.dump();
  return {"curl",
          "-sS",
          "-m",
          "600",
          "-w",
          "\n%{http_code}",
          "-X",
          "POST",
          base + "/api/v1/models/reload",
          "-H",
          "Content-Type: application/json",
          "-d",
          body};
}

// Splits at the last line break, so breaks inside the body do no harm: a body {"reloaded":true}
// followed by a break and 200 is a success. Status 200 alone is not enough, as the body must
// confirm the reload.
std::expected<void, std::string> reload_outcome(std::string_view raw) {
  // Invalid UTF-8 would make the JSON reader refuse the body; replace it as text readers do.
  const std::string out = util::to_utf8_lossy(raw);
  // The code stays "000" when the output has no line break, which ends in the failure for any
  // status but 200.
  std::string body, code = "000";
  if (auto lf = out.rfind('\n'); lf != std::string::npos) {
    body = out.substr(0, lf);
    code = out.substr(lf + 1);
  }
  if (code.size() != 3)
    return std::unexpected(fmt::format("mlx-tarvo reload failed (HTTP {}): {}", code, body));
  if (code == "404")
    return std::unexpected(
        "mlx-tarvo reload routes are off; enable Explicit model reload and restart its service");
  if (code != "200")
    return std::unexpected(fmt::format("mlx-tarvo reload failed (HTTP {}): {}", code, body));
  // With exceptions off, a malformed body yields a discarded value that is not an object, so it
  // falls through to the refusal at the end.
  const nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  // The key is checked first because indexing a const JSON object with a missing key is undefined.
  // Only a JSON true counts, not 1 or "true".
  if (j.is_object() && j.contains("reloaded") && j["reloaded"] == true) return {};
  if (j.is_object() && j.contains("error") && j["error"].is_string())
    return std::unexpected(j["error"].get<std::string>());
  return std::unexpected("reload refused");
}

// The error here covers curl not being run; the exit status is not consulted. Without an HTTP
// response curl prints 000 as the code, which reload_outcome turns into a failure.
std::expected<void, std::string> try_mlx_reload(const std::string& target,
                                                const std::string& base_url) {
  rt::Command cmd;
  cmd.argv = curl_args(base_url, target);
  cmd.out = rt::Stdio::Pipe;
  cmd.err = rt::Stdio::Pipe;
  auto run = rt::run(cmd);
  if (!run) return std::unexpected(fmt::format("reload request failed: {}", run.error().message()));
  return reload_outcome(run->out);
}

std::expected<void, std::string> try_mlx_reload(const std::string& target) {
  return try_mlx_reload(target, provider::mlx_server::config::default_base_url());
}

// A model already served passes at once, without a reload. Otherwise the server route tries to
// load it, "lmstudio" refuses with advice, and other routes are let through for the switch itself
// to decide.
bool allow(AppState& state, const ModelEntry& e, const std::string& m, const std::string& route,
           bool server) {
  namespace local = model_catalog::local;
  if (local::is_served(m)) return true;
  if (server) {
    const std::string target = mlx_reload_target(e, m);
    // Checked before the reload so that the error can name the place where the model was expected.
    if (!local::exists_on_disk(m, e.path)) {
      state.history.add_error(
          fmt::format("Cannot switch to {}: model not on disk at {}", e.display_name, target));
      return false;
    }
    if (auto r = try_mlx_reload(target); !r) {
      state.history.add_error(fmt::format("Cannot switch to {}: {}", e.display_name, r.error()));
      return false;
    }
    // Asks again, because an accepted reload has to show up as a served model before the switch
    // may go on.
    return local::is_served(m);
  }
  if (route == "lmstudio") {
    state.history.add_error(
        fmt::format("Cannot switch to {}: {}", e.display_name,
                    "LM Studio is not serving this model; import/load it in LM Studio first"));
    return false;
  }
  return true;
}

}  // namespace readiness

// Returns true only once the engine has switched; the caller saves the new defaults on that
// answer.
bool apply(AppState& state, Engine& engine, const ModelEntry& e, const std::string& m) {
  const std::string route = model_catalog::local::route_factory::factory(e.provider);
  const bool server = model_catalog::local::route_chose_mlx_tarvo(e.provider);
  if (!readiness::allow(state, e, m, route, server)) return false;
  // Done only after the readiness check has passed, and before the engine is told to switch.
  if (server) provider::mlx::config::pin_mlx_tarvo_endpoint();
  if (auto r = engine.switch_provider(route, m); !r) {
    state.history.add_error(fmt::format("Switch to {} failed: {}", route, r.error().display()));
    return false;
  }
  state.history.add_system_info(
      fmt::format("Model set to {} — running on {}", e.display_name, route));
  return true;
}

}  // namespace vesk::repl::loop::run::pending_drain::apply_model::local_route
