// The start-up build of the effective configuration: a base (defaults file with the per-user
// file, or the built-in configuration), the global and the project file overlaid in that
// order, then the command line's provider and model.
#pragma once

#include <filesystem>
#include <vector>

#include "vesk/cli/cli.h"
#include "vesk/config/types.h"
#include "vesk/util/error.h"

namespace vesk::config {

struct LoadedConfig {
  AppConfig config;
  // The files that were overlaid, global first, then project. Never the defaults or per-user
  // file.
  std::vector<std::filesystem::path> merged_files;
  std::filesystem::path workdir;
};

// Reads -C/--workdir, -p/--provider and -m/--model of `cli`. Fails only when a configuration
// file cannot be read or parsed.
Result<LoadedConfig> load(const Cli& cli);

// An absolute value as it is, a relative one joined to the current directory; canonical when
// that succeeds, else as joined. Never fails.
std::filesystem::path resolve_workdir(const std::filesystem::path& value);

}  // namespace vesk::config
