// Agent turn keys over the provider's stream-abort registry.
#include "vesk/agent/abort.h"

#include "vesk/provider/stream_abort.h"

namespace vesk::agent::abort {

void begin_turn(const std::string& key) { provider::stream_abort::begin_key(key); }
void end_turn() { provider::stream_abort::end_key(); }
void abort(const std::string& key) { provider::stream_abort::abort_key(key); }

}  // namespace vesk::agent::abort
