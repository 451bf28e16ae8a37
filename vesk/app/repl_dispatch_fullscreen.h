// The full-screen front end's start-up, main loop and teardown.
#pragma once

#include "vesk/bootstrap/bootstrap.h"
#include "vesk/config/types.h"

namespace vesk::app::repl_dispatch {

// Start-up, the loop until it ends, and the terminal restored; the result is the loop's, or the
// start-up's error. The end-of-session hooks are the caller's.
Result<void> run_fullscreen(const config::LoadedConfig& loaded, BootContext& boot);

// The instance record's backend label and port for `provider_name`.
std::pair<std::string, std::uint16_t> backend_of(const std::string& provider_name);

}  // namespace vesk::app::repl_dispatch
