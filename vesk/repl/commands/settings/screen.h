// `/settings` with an argument, the plain listing and the two informational printouts.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/config/load.h"
#include "vesk/repl/commands/settings/options.h"
#include "vesk/util/error.h"

namespace vesk::repl::commands::settings::screen {

// Routes the (trimmed) argument text; an unknown argument prints the usage and succeeds.
Result<void> handle_args(std::string_view args, const config::LoadedConfig& loaded);

void print_settings_menu(const config::LoadedConfig& loaded);
void print_settings_menu_with_options(const config::LoadedConfig& loaded,
                                      const std::vector<options::SettingOption>& rows);
void print_files(const config::LoadedConfig& loaded);
void print_tips_window(const config::LoadedConfig& loaded);

// One listing line: position, padded label, value and the choices suffix.
std::string row_line(std::size_t position, const options::SettingOption& row);

}  // namespace vesk::repl::commands::settings::screen
