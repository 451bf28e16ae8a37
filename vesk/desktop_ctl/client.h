// `vesk desktop`: the command-line client of the Vesk Desktop application, which exists only
// for macOS.
#pragma once

#include <string>
#include <vector>

#include "vesk/util/error.h"

namespace vesk::desktop_ctl::client::run_windows {

// Fails with the message that the desktop application is not available on this system; the
// words after `desktop` are not looked at.
Result<void> run(const std::vector<std::string>& words);

}  // namespace vesk::desktop_ctl::client::run_windows
