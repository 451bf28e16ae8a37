// Where the question tool sends its questions in the full-screen session.
#pragma once

#include <optional>

#include "vesk/turn_events/engine_event.h"

namespace vesk::tool::ask_user::ui {
// Replaces an earlier sender.
void set_ui_sender(repl::EngineEventSender tx);
// A copy of the installed sender, if any.
std::optional<repl::EngineEventSender> ui_sender();
}  // namespace vesk::tool::ask_user::ui
