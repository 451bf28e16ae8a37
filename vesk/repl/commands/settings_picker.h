// The interactive form of `/settings`: browse the rows, edit one value at a time.
#pragma once

#include <vector>

#include "vesk/config/load.h"
#include "vesk/repl/commands/commands.h"
#include "vesk/repl/commands/settings/options.h"
#include "vesk/util/error.h"

namespace vesk::repl::commands::settings_picker {

// Ends on Esc or Control-c; a key-source error or a failed save ends it with that error.
Result<void> run(const config::LoadedConfig& loaded,
                 std::vector<settings::options::SettingOption> rows, KeyReceiver* keys);

}  // namespace vesk::repl::commands::settings_picker
