// `/defaults` and `/permissions`: the default provider and model, and the running engine's
// permission rules, changed and saved from inside a session.
#pragma once

#include <optional>
#include <string_view>

#include "vesk/config/load.h"
#include "vesk/permissions/permissions.h"

namespace vesk::repl::commands::defaults_cmd {

void print_usage(const config::LoadedConfig& loaded);
// The argument words: "provider <id>", "model <name>", "--local", "--global".
void run(std::string_view args, const config::LoadedConfig& loaded);

}  // namespace vesk::repl::commands::defaults_cmd

namespace vesk::repl::commands::permissions_cmd {

void print_status(const permissions::PermissionRules& rules);
// Changes `rules` in place (the running engine's) and saves them to the personal rules file.
// Only `mode` changes the file's mode: an added rule keeps the mode the file holds, or, for a
// file it creates, `file_mode` (the session's mode without a one-run choice) when that is
// stricter than the session's.
void run(std::string_view args, permissions::PermissionRules& rules,
         std::optional<permissions::PermissionMode> file_mode = std::nullopt);

}  // namespace vesk::repl::commands::permissions_cmd
