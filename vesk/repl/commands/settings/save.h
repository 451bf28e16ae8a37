// `/settings set` and the one save path the settings screen shares with it.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "vesk/config/load.h"
#include "vesk/util/error.h"

namespace vesk::repl::commands::settings::save {

// "<key> <value...> [--local|--global]"; the flags may stand anywhere.
Result<void> set_value(std::string_view text, const config::LoadedConfig& loaded);

// Stores one setting and prints the outcome: true when stored, false when the key or value was
// rejected (already printed); an error when a file could not be written.
Result<bool> save_setting(const config::LoadedConfig& loaded, std::string_view key,
                          std::string_view value, bool local);

// Prints the outcome of a sidecar file's own setter.
bool sidecar_saved(const std::expected<void, std::string>& result, std::string_view key,
                   std::string_view value, std::string_view note);

}  // namespace vesk::repl::commands::settings::save
