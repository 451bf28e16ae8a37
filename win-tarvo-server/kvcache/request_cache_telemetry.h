// The per-request record of attention-state cache reuse, carried in generation statistics and
// in the reply's usage. Producers fill it at prefill; the totals hub consumes finished records.
#pragma once

#include <cstdint>
#include <string>

namespace quon {

struct RequestCacheTelemetry {
  bool filled = false;  // a record that is not filled is left out of usage and totals
  int32_t hit_chunks = 0;
  int32_t miss_chunks = 0;
  std::string tier;  // "none", "session", "gpu", "host", "disk" or "mixed"; empty until set
  uint64_t bytes = 0;
  int32_t prefill_tokens_skipped = 0;
};

}  // namespace quon
