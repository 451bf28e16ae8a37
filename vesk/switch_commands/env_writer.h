// Writing a catalogue entry's template into ~/.vesk/vesk.env.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "vesk/switch_commands/config.h"
#include "vesk/util/error.h"

namespace vesk::app::switch_commands {

// Fills every "{key}" of the entry's template with `key`, or when it is empty with the value of
// the entry's key variable, and replaces the file (owner-only). Returns the entry's
// active_model_label.
Result<std::string> write_vesk_env(const SwitchConfig& entry, std::string_view key);

// The same by provider id, for the `/switch` slash command: errors as their display text,
// "Unknown provider '{}'" for an id the catalogue does not hold.
std::expected<std::string, std::string> write_vesk_env_legacy(std::string_view id,
                                                              std::string_view key);

}  // namespace vesk::app::switch_commands
