// The start-up export of toggle states into the variables their consumers read.
#pragma once

#include <string>

#include "vesk/config/types.h"

namespace vesk::settings_registry::bridge {

// For every toggle that applies to the configured `mlx.backend`, exports the variable of its
// global state unless the environment already holds a non-empty value. Runs once at start-up.
void bridge(const config::AppConfig& config);

// Sets `name` unless it is present, valid UTF-8 and not empty.
void set_if_unset(const std::string& name, const std::string& value);

}  // namespace vesk::settings_registry::bridge
