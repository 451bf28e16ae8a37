// The rows of the settings screen: every editable setting with its current value.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vesk/config/load.h"

namespace vesk::repl::commands::settings::options {

struct SettingOption {
  std::string value;
  std::string_view section;
  std::string_view label;
  std::string_view key;
  std::string_view hint;
  bool local = false;
};

// The fixed rows, the toggles of the configured backend kind, then the computer-use rows read
// from ~/.vesk/computer.toml now.
std::vector<SettingOption> setting_options(const config::LoadedConfig& loaded);
std::vector<SettingOption> toggle_options(const config::LoadedConfig& loaded);

}  // namespace vesk::repl::commands::settings::options
