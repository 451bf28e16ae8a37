// Where sub-agents report their status and results in the full-screen session. The spawners are
// not built yet; the session registers its sender here all the same.
#pragma once

#include <optional>

#include "vesk/repl/state/events/engine_event.h"

namespace vesk::agent::spawn {
void set_parent_ui_tx(repl::EngineEventSender tx);
std::optional<repl::EngineEventSender> parent_ui_tx();
}  // namespace vesk::agent::spawn
