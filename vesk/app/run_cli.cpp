// Top-level dispatch of vesk, in the fixed order of its activities.
#include "vesk/app/run_cli.h"

#include <iostream>
#include <string>

#include "vesk/app/agent_commands/agent_commands.h"
#include "vesk/app/aux_commands.h"
#include "vesk/app/early_exit.h"
#include "vesk/app/env_setup.h"
#include "vesk/app/raziduvo_commands/raziduvo_commands.h"
#include "vesk/app/session_run.h"
#include "vesk/app/train_commands/train_commands.h"
#include "vesk/desktop_ctl/client.h"
#include "vesk/doctor/doctor.h"
#include "vesk/dovk/cli/cli.h"
#include "vesk/serve/serve.h"
#include "vesk/switch_commands/auto_route.h"
#include "vesk/switch_commands/switch.h"
#include "vesk/targets/targets.h"

namespace vesk::app {
Result<void> run_cli(const Cli& cli, config::LoadedConfig loaded, std::ostream& out) {
  return run_cli(cli, std::move(loaded), out, std::cerr);
}

Result<void> run_cli(const Cli& cli, config::LoadedConfig loaded, std::ostream& out,
                     std::ostream& err) {
  env::setup(cli, loaded);

  // Subcommand router: the early exits first, then the handlers in their fixed order.
  auto early = handle_early_exits(cli, loaded, out);
  if (!early) return fail(std::move(early.error()));
  if (*early == EarlyExit::Handled) return {};

  auto catalog = catalog_commands::handle_catalog_subcommand(cli, out);
  if (!catalog) return fail(std::move(catalog.error()));
  if (*catalog) return {};
  if (remote_commands::handle_remote_subcommand(cli, out, err)) return {};
  if (cli.raziduvo_cmd) {
    auto ran = raziduvo_commands::handle_raziduvo_subcommand(
        *cli.raziduvo_cmd, cli.raziduvo_args, out, err, loaded.config.training.self_update_mode);
    if (!ran) return fail(std::move(ran.error()));
    return {};
  }
  if (cli.train_cmd) {
    return train_commands::handle_train_subcommand(*cli.train_cmd, cli.train_args, out);
  }
  if (cli.agent_cmd) {
    return agent_commands::handle_agent_subcommand(cli.agent_cmd, cli.agent_args, loaded, out);
  }
  auto re = re_commands::handle_re_subcommand(cli);
  if (!re) return fail(std::move(re.error()));
  if (*re) return {};
  if (cli.targets) {
    targets::run(out);
    return {};
  }
  if (cli.dovk_args) return dovk::cli::run::run(*cli.dovk_args, out);
  if (cli.desktop_args) return desktop_ctl::client::run_windows::run(*cli.desktop_args);
  auto exported = export_commands::handle_export(cli, out);
  if (!exported) return fail(std::move(exported.error()));
  if (*exported) return {};

  if (cli.dev) return dev_proxy::handle(cli.dev_args);
  // The provider subcommands report on the streams and end the program normally.
  if (cli.switch_to) {
    switch_commands::handle_switch(*cli.switch_to, out, err);
    return {};
  }
  if (cli.models) {
    switch_commands::handle_models(out);
    return {};
  }
  if (cli.auto_route_arg) {
    switch_commands::handle_auto_route(*cli.auto_route_arg, out, err);
    return {};
  }
  if (cli.doctor) return doctor::run();
  if (cli.serve)
    return serve::run(std::move(loaded), cli.serve_port.value_or(serve::kDefaultPort),
                      cli.serve_stdio, err);
  auto inline_run = dispatch::inline_::route(cli, loaded, out);
  if (!inline_run) return fail(std::move(inline_run.error()));
  if (*inline_run) return {};

  return dispatch::session::run(cli, std::move(loaded), out, err);
}

std::optional<int> early_main(int argc, const char* const* argv, std::ostream& out,
                              std::ostream& err) {
  Result<Cli> cli = Cli::parse(argc, argv);
  if (!cli) {
    err << "error: " << cli.error().display() << '\n';
    err.flush();
    return 1;
  }
  auto text = early_text(*cli);
  if (!text) return std::nullopt;
  out << *text;
  out.flush();
  return 0;
}

int main_body(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  if (auto early = early_main(argc, argv, out, err)) return *early;
  Result<Cli> cli = Cli::parse(argc, argv);
  Result<void> result = [&]() -> Result<void> {
    if (!cli) return fail(std::move(cli.error()));
    auto loaded = config::load(*cli);
    if (!loaded) return fail(std::move(loaded.error()));
    return run_cli(*cli, std::move(*loaded), out, err);
  }();
  out.flush();
  if (result) return 0;
  err << "error: " << result.error().display() << '\n';
  err.flush();
  return 1;
}

}  // namespace vesk::app
