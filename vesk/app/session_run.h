// The conversation modes: provider resolution, bootstrap, checkpoints, then the front end.
#pragma once

#include <ostream>
#include <string>

#include "vesk/bootstrap/bootstrap.h"
#include "vesk/cli/cli.h"
#include "vesk/config/load.h"
#include "vesk/util/error.h"

namespace vesk::app {

namespace dispatch::session {
// Resolves the provider, bootstraps and hands the session to the front end.
Result<void> run(const Cli& cli, config::LoadedConfig loaded, std::ostream& out, std::ostream& err);
}  // namespace dispatch::session

namespace repl_dispatch {
// With a prompt: one turn, plain or as JSON events. The interactive front ends are not in this
// build, and saying so is the result.
Result<void> dispatch(const Cli& cli, const config::LoadedConfig& loaded, BootContext& boot,
                      const std::string& model_name, std::ostream& out);

// {"content":"model: <name>","type":"status"}
std::string status_line(const std::string& model_name);
}  // namespace repl_dispatch

}  // namespace vesk::app
