// Computer-use settings from ~/.vesk/computer.toml, as far as the rest of the agent reads them.
#pragma once

namespace vesk::computer::config {

struct ComputerConfig {
  bool enabled = false;
};

// The [computer] table; a missing or unreadable file or invalid TOML gives the defaults.
ComputerConfig load_config();

}  // namespace vesk::computer::config
