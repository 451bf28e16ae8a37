// Session run and the one-shot front end.
#include "vesk/app/session_run.h"

#include <iostream>
#include <nlohmann/json.hpp>

#include "vesk/app/after_session.h"
#include "vesk/app/line_mode.h"
#include "vesk/app/repl_dispatch_fullscreen.h"
#include "vesk/app/session_instance.h"
#include "vesk/checkpoint/shadow.h"
#include "vesk/computer/run_scope.h"
#include "vesk/mcp/manager.h"
#include "vesk/orchestrator/orchestrator.h"
#include "vesk/provider/mlx/lifecycle.h"
#include "vesk/provider/resolver/resolve.h"
#include "vesk/run_auto/run_auto.h"
#include "vesk/tool/ask_user/ask_user.h"
#include "vesk/util/notice.h"
#include "vesk/util/retry.h"
#include "vesk/weight_stream/weight_stream.h"

namespace vesk::app {

namespace repl_dispatch {
namespace {

// A refusal that arrives as the first item of the answer stream ends the turn without passing
// the request retry, which is where the hint is added; it gets it here, once.
Error with_hint(Error e) {
  const std::string text = e.display();
  if (text.find(" — check API key / auth (HTTP 401)") != std::string::npos ||
      text.find(" — rate limited (HTTP 429)") != std::string::npos)
    return e;
  return util::retry::annotate_status(std::move(e));
}

}  // namespace

std::string status_line(const std::string& model_name) {
  nlohmann::json j = {{"content", "model: " + model_name}, {"type", "status"}};
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<void> dispatch(const Cli& cli, const config::LoadedConfig& loaded, BootContext& boot,
                      const std::string& model_name, std::ostream& out) {
  if (cli.orchestrator) repl::commands::orchestrator::start();
  if (cli.prompt) {
    boot.session.push_user(*cli.prompt);
    Result<void> r;
    if (cli.json) {
      out << status_line(model_name) << '\n';
      out.flush();
      r = boot.engine->run_turn_json(boot.session);
    } else {
      r = boot.engine->run_turn(boot.session);
    }
    if (!r) return fail(with_hint(std::move(r.error())));
    return r;
  }
  // Someone is at the keyboard from here on: computer use may ask before it widens.
  computer::run_scope::set_asker([](const std::string& question) {
    // The question goes where ask_user's would: the full-screen dialog or the terminal.
    const auto [answer, failed] = tool::ask_user::tool::call_body({{"question", question}});
    return !failed && (answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes");
  });
  const auto [backend, port] = backend_of(boot.engine->provider_name());
  session_instance::register_(boot.engine->provider_name(), boot.engine->provider_model(), backend,
                              port, boot.engine->cwd().string());
  Result<void> r;
  if (cli.json) {
    r = one_shot::run_json_repl(*boot.engine, boot.session, boot.skills, loaded, model_name, out,
                                boot.user_commands);
  } else {
    r = run_fullscreen(loaded, boot);
  }
  after_session::run(loaded.config, boot.session, out, std::cerr);
  return r;
}

}  // namespace repl_dispatch

namespace dispatch::session {

namespace {

Result<void> run_with(const Cli& cli, const config::LoadedConfig& loaded,
                      std::unique_ptr<provider::Provider> provider, std::ostream& out,
                      std::ostream& err) {
  const config::AppConfig& c = loaded.config;
  const std::string model_name(provider->model());

  BootContext boot = bootstrap(loaded, std::move(provider), cli);
  // Requests to the local server carry the weight-streaming settings of this configuration.
  provider::weight_stream::flags::seed(c);
  // Leaving the shared local server: the last agent out unloads or stops it as configured.
  struct LeaveLocalServer {
    ~LeaveLocalServer() { provider::mlx::lifecycle::on_exit(); }
  } leave_local_server;
  // The MCP servers this session started end with it: input closed, then their groups killed.
  struct LeaveMcpServers {
    ~LeaveMcpServers() { mcp::shutdown_servers(); }
  } leave_mcp_servers;

  if (c.checkpoint.enabled) {
    auto cp = checkpoint::ShadowCheckpoint::init(boot.session.id(), boot.engine->cwd());
    if (cp) {
      boot.engine->set_checkpoint(std::make_shared<checkpoint::ShadowCheckpoint>(std::move(*cp)));
    } else {
      err << "\x1b[33mcheckpoint init failed: " << cp.error().display() << "\x1b[0m\n";
      err.flush();
    }
  }
  if (handle_remote_flag(cli, out, err)) return {};
  if (cli.run_auto)
    return run_auto::run(cli.task_file, cli.prompt, *boot.engine, boot.session, std::cin, out);
  return repl_dispatch::dispatch(cli, loaded, boot, model_name, out);
}

}  // namespace

Result<void> run(const Cli& cli, config::LoadedConfig loaded, std::ostream& out,
                 std::ostream& err) {
  const config::AppConfig& c = loaded.config;
  // The agents this run delegates to run where it runs.
  config::set_run_cli_choice(loaded.cli_choice);
  // Every line of a JSON run's standard output is an event, notes from start-up included.
  util::notice::set_json_events(cli.json);
  std::string fallback_reason;
  auto provider = provider::resolver::resolve_provider(c.provider.default_, c.provider.model,
                                                       cli.auto_route, err, &fallback_reason);
  if (!provider) return fail(std::move(provider.error()));
  Result<void> r = run_with(cli, loaded, std::move(*provider), out, err);
  // The provider the run fell back to failed too: its error speaks of that provider, so the
  // reason the chosen one was passed over ends the message.
  if (!r && !fallback_reason.empty())
    return fail(provider::resolver::with_last_line(r.error(), fallback_reason));
  return r;
}

}  // namespace dispatch::session
}  // namespace vesk::app
