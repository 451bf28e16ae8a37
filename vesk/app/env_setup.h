// Copies configuration values into the `VESK_` variables that several subsystems read; a value
// the user already set wins.
#pragma once

#include "vesk/cli/cli.h"
#include "vesk/config/load.h"

namespace vesk::app::env {

// Runs once, before any other task: the `mlx` section, the settings toggles and the search
// backend, each only where unset; then --mlx-tarvo and --model, always.
void setup(const Cli& cli, const config::LoadedConfig& loaded);

}  // namespace vesk::app::env
