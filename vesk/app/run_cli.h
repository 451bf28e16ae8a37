// The spine of vesk: from the parsed command line to the one activity this process performs.
#pragma once

#include <optional>
#include <ostream>

#include "vesk/cli/cli.h"
#include "vesk/config/load.h"
#include "vesk/util/error.h"

namespace vesk::app {

// Runs the single activity the command line selects. Activities that this build does not have
// yet fail with an error naming them, never with a pretended success.
Result<void> run_cli(const Cli& cli, config::LoadedConfig loaded, std::ostream& out);
// The same with the notes and messages of the run going to `err`.
Result<void> run_cli(const Cli& cli, config::LoadedConfig loaded, std::ostream& out,
                     std::ostream& err);

// What ends the program before the runtime and the configuration start: --help and --version
// (written to `out`, status 0) and a command line that does not parse ("error: {}\n" to `err`,
// status 1). Nothing for every other command line.
std::optional<int> early_main(int argc, const char* const* argv, std::ostream& out,
                              std::ostream& err);

// The program's main body: the early exits above, then parses the arguments, loads the
// configuration (before any routing, so even --print-config reports a malformed configuration
// file) and runs them. Returns the exit status: 0 on success; 1 after writing "error: {}\n"
// with the error's display text to `err`.
int main_body(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace vesk::app
