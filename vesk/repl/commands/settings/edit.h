// `/settings edit`: the settings file itself in the user's editor.
#pragma once

#include <filesystem>

#include "vesk/config/load.h"
#include "vesk/util/error.h"

namespace vesk::repl::commands::settings::edit {

// Opens ~/.vesk/config.toml, or <workdir>/.vesk/config.toml with `local`, in $VISUAL, else
// $EDITOR, else nano; the file is created from the effective configuration first.
Result<void> edit_settings(const config::LoadedConfig& loaded, bool local);

// Writes the effective configuration to `path` unless it exists; the global file does not get
// the project's user context.
Result<void> ensure_settings_file(const config::LoadedConfig& loaded,
                                  const std::filesystem::path& path);

}  // namespace vesk::repl::commands::settings::edit
