// The two optional helpers of expert streaming: a ring of next-layer prefetch hints drained on
// its own thread (QETA_MOE_PILOT), and router-lookahead recall counters summarised at process
// exit (QETA_MOE_LOOKA).
#pragma once

#include <cstdint>

#include "win-tarvo-server/stream/moe/lookahead.h"
#include "win-tarvo-server/stream/moe/pilot_ring.h"

namespace quon::qwen35moe {

// The process-wide hint ring, built at the first call; null (and no thread) when the pilot is off.
PilotRing* expert_pilot();

// The ring's callback: asks the system to read ahead the pages of expert `expert`'s tensors of
// layer `layer` in the map behind g_expert_weights, its own ".e%03d" tensors when any of them is
// evaluated, else its rows of the stacked tensors. Names that are absent, arrays not evaluated
// yet and experts outside a stack are skipped; it never throws.
void pilot_prefetch_hint(int32_t layer, int32_t expert);

// Waits until no hint offered so far can still read the weight map; nothing when no ring exists.
void drain_expert_pilot();

// The process-wide recall counters; null when the lookahead statistics are off. Their summary
// is written under "pilot/LOOKA" at process exit when anything was observed.
LookaheadStats* expert_looka_stats();

}  // namespace quon::qwen35moe
