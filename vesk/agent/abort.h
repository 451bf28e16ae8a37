// Turn keys of the background agent worker: the model streams a turn starts are filed under
// its key, so the agent's interrupt cancels exactly that turn's requests.
#pragma once

#include <string>

namespace vesk::agent::abort {

// Makes `key` current and empties its list (the dropped handles are not cancelled).
void begin_turn(const std::string& key);
void end_turn();
// Cancels every stream filed under `key` and forgets the key; an unknown key does nothing.
void abort(const std::string& key);

}  // namespace vesk::agent::abort
