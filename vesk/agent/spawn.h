// The parent terminal session's sender, and one agent turn run inside this process.
#pragma once

#include <optional>

#include "vesk/agent/emit.h"
#include "vesk/agent/record.h"
#include "vesk/turn_events/engine_event.h"
#include "vesk/util/error.h"

namespace vesk::agent::spawn {
// The interactive session registers its sender once at start-up; a later call replaces it.
void set_parent_ui_tx(repl::EngineEventSender tx);
std::optional<repl::EngineEventSender> parent_ui_tx();

// One engine turn for `cfg.prompt` under `cfg.timeout_secs`: its own id, event log, engine,
// session (never saved) and drain. A turn that fails inside is still an outcome (phase
// Failed, the text collected so far); a time-out, a log, engine or drain failure is an error.
Result<AgentOutcome> spawn_in_process(const SpawnConfig& cfg);
}  // namespace vesk::agent::spawn
