// What runs once an interactive front end has returned and the terminal is restored.
#pragma once

#include <iosfwd>

#include "vesk/config/types.h"
#include "vesk/session/session.h"

namespace vesk::app::after_session {

// The local backend's exit routine, the instance record's removal, the trace export when asked
// for, and the idle activation of a staged model. Reports only through lines on `out` and
// `err`.
void run(const config::AppConfig& config, const session::Session& session, std::ostream& out,
         std::ostream& err);

}  // namespace vesk::app::after_session
