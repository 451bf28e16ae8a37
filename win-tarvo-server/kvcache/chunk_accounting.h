// Turning a prompt length and a reused-prefix length into the hit and miss chunk counts of a
// request's cache telemetry.
#pragma once

#include <cstdint>

#include "win-tarvo-server/kvcache/request_cache_telemetry.h"

namespace quon {

// A chunk of 0 or less counts as 256. Marks the record filled.
void chunk_accounting(RequestCacheTelemetry& t, int32_t prompt_tokens, int32_t reused_tokens,
                      int32_t chunk);

}  // namespace quon
