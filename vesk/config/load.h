// The start-up build of the effective configuration: a base (defaults file with the per-user
// file, or the built-in configuration), the global and the project file overlaid in that
// order, then the command line's provider and model.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vesk/cli/cli.h"
#include "vesk/config/types.h"
#include "vesk/util/error.h"

namespace vesk::config {

// A run's -p/-m choice (the effective provider and model), beside what the files named.
struct CliChoice {
  std::string provider;
  std::string model;
  std::string files_provider;
  std::string files_model;
  bool operator==(const CliChoice&) const = default;
};

struct LoadedConfig {
  AppConfig config;
  // The files that were overlaid, global first, then project. Never the defaults or per-user
  // file.
  std::vector<std::filesystem::path> merged_files;
  std::filesystem::path workdir;
  // Set when -p or -m was given.
  std::optional<CliChoice> cli_choice;
};

// Reads -C/--workdir, -p/--provider and -m/--model of `cli`. Fails only when a configuration
// file cannot be read or parsed.
Result<LoadedConfig> load(const Cli& cli);

// The choice of the run this process serves, for the agents it delegates to; set once at
// start-up, none by default.
void set_run_cli_choice(std::optional<CliChoice> choice);
std::optional<CliChoice> run_cli_choice();

// An absolute value as it is, a relative one joined to the current directory; canonical when
// that succeeds, else as joined. Never fails.
std::filesystem::path resolve_workdir(const std::filesystem::path& value);

}  // namespace vesk::config
