// Chunk counts of cache telemetry.
#include "win-tarvo-server/kvcache/chunk_accounting.h"

#include <algorithm>

namespace quon {

void chunk_accounting(RequestCacheTelemetry& t, int32_t prompt_tokens, int32_t reused_tokens,
                      int32_t chunk) {
  if (chunk <= 0) chunk = 256;
  t.filled = true;
  int32_t skipped = std::max(std::min(reused_tokens, prompt_tokens), 0);
  t.prefill_tokens_skipped = skipped;
  // Hits round down and misses round up: prompt 1000, reused 600 and chunk 256 give 600 / 256 = 2
  // hits and (400 + 255) / 256 = 2 misses.
  t.hit_chunks = skipped / chunk;
  t.miss_chunks = (prompt_tokens - skipped + chunk - 1) / chunk;
}

}  // namespace quon
