// The runs that end before any session work: --help, --version and --print-config.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "vesk/cli/cli.h"
#include "vesk/config/load.h"
#include "vesk/util/error.h"

namespace vesk::app {

// "Vesk Code (native foundation)", or its magenta "[DEV]" form in a development run.
std::string title();

// The usage text: the title, a line feed and the option and subcommand list; ends with a line
// feed.
std::string help_text();

// The text of --help (the program's, or that of `serve` when it follows `serve`), else of
// --version, with its final line feed; nothing when neither is set. None reads the
// configuration.
std::optional<std::string> early_text(const Cli& cli);

enum class EarlyExit { Handled, NotHandled };

// Acts on the first of --help, --version and --print-config that is set, writing to `out`.
// Only printing the configuration can fail (when it cannot be rendered), and then prints
// nothing.
Result<EarlyExit> handle_early_exits(const Cli& cli, const config::LoadedConfig& loaded,
                                     std::ostream& out);

// The effective configuration as TOML and a line feed, then the files that were merged into it.
Result<void> print_config(const config::LoadedConfig& loaded, std::ostream& out);

}  // namespace vesk::app
