// Reading the [computer] table of computer.toml.
#include "vesk/computer/config.h"

#include <toml++/toml.h>

#include "vesk/util/platform.h"

namespace vesk::computer::config {

ComputerConfig load_config() {
  ComputerConfig c;
  auto home = platform::home_dir();
  if (!home) return c;
  try {
    toml::table doc = toml::parse_file((*home / ".vesk" / "computer.toml").string());
    c.enabled = doc["computer"]["enabled"].value_or(false);
  } catch (const toml::parse_error&) {
    return ComputerConfig{};
  }
  return c;
}

}  // namespace vesk::computer::config
