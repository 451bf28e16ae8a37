// One prompt's turn on an engine and session of its own, reported as serve events.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>

#include "vesk/turn_events/engine_event.h"

namespace vesk::serve::turn {

// Resolves the provider, boots a fresh engine and session, runs one turn of `prompt` and emits
// its events under `request_id`, closing with "done" or "error". Stops quietly once `stop`
// fires. `serial` tells this turn's in-flight entry from a later one under the same id.
void run_streaming(const std::string& request_id, std::string prompt, std::uint64_t serial,
                   std::stop_token stop);

// Turns the engine's reports into serve events until the channel is closed and empty;
// permission questions are denied at once.
void forward(const std::string& request_id, repl::EngineEventReceiver rx);

// Removes the in-flight entry of `request_id` when it is still the one of `serial`.
void forget(const std::string& request_id, std::uint64_t serial);

}  // namespace vesk::serve::turn
