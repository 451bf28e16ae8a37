// The runs that end before any session work: --help, --version and --print-config.
#pragma once

#include <ostream>
#include <string>

#include "vesk/cli/cli.h"
#include "vesk/util/error.h"

namespace vesk::app {

// "Vesk Code (native foundation)", or its magenta "[DEV]" form in a development run.
std::string title();

// The usage text: the title, a line feed and the option and subcommand list; ends with a line
// feed.
std::string help_text();

enum class EarlyExit { Handled, NotHandled };

// Acts on the first of --help, --version and --print-config that is set, writing to `out`.
// Printing the configuration needs the configuration loader, which this build does not have
// yet; --print-config therefore fails with an error that says so.
Result<EarlyExit> handle_early_exits(const Cli& cli, std::ostream& out);

}  // namespace vesk::app
