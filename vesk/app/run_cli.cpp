// Top-level dispatch of vesk, in the fixed order of its activities.
#include "vesk/app/run_cli.h"

#include <iostream>
#include <string>

#include "vesk/app/early_exit.h"
#include "vesk/app/env_setup.h"
#include "vesk/app/session_run.h"
#include "vesk/app/switch_commands/auto_route.h"
#include "vesk/app/switch_commands/switch.h"

namespace vesk::app {
namespace {

Result<void> not_built(const std::string& what) {
  return fail(Error::cli(what + " is not available in this build yet"));
}

}  // namespace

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

  if (cli.catalog_cmd) return not_built("the `catalog` subcommand");
  if (cli.remote_cmd) return not_built("the `remote` subcommand");
  if (cli.raziduvo_cmd) return not_built("the `raziduvo` subcommand");
  if (cli.train_cmd) return not_built("the `train` subcommand");
  if (cli.agent_cmd) return not_built("the `agent` subcommand");
  if (cli.re_cmd) return not_built("the `re` subcommand");
  if (cli.targets) return not_built("the `targets` subcommand");
  if (cli.dovk_args) return not_built("the `dovk` subcommand");
  if (cli.desktop_args) return not_built("the `desktop` subcommand");
  if (cli.export_) return not_built("the `export` subcommand");

  if (cli.dev) return not_built("the `dev` subcommand");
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
  if (cli.doctor) return not_built("the self-checks (`doctor`)");
  if (cli.serve) return not_built("the application server (`serve`)");
  if (cli.arena) return not_built("the arena (`--arena`)");
  if (cli.context) return not_built("the code-context probe (`--context`)");

  return dispatch::session::run(cli, std::move(loaded), out, err);
}

int main_body(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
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
