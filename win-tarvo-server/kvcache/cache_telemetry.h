// Process-wide totals of attention-state cache reuse over finished requests, the per-request
// JSON object of the reply's usage, and the one "STAT cache" line each finished request logs.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "win-tarvo-server/kvcache/request_cache_telemetry.h"

namespace quon {

struct CacheTelemetryTotals {
  uint64_t requests = 0;
  uint64_t hit_chunks = 0;
  uint64_t miss_chunks = 0;
  uint64_t bytes = 0;
  uint64_t prefill_tokens_skipped = 0;
  // Hit chunks by the tier that served them.
  uint64_t session = 0;
  uint64_t gpu = 0;
  uint64_t host = 0;
  uint64_t disk = 0;
  uint64_t mixed = 0;
};

std::mutex& cache_telemetry_mu();
CacheTelemetryTotals& cache_telemetry_tot();

// {"hit_chunks":H,"miss_chunks":M,"tier":"T","bytes":B,"prefill_tokens_skipped":S}
std::string cache_telemetry_json(const RequestCacheTelemetry& t);
void cache_stat_print(const RequestCacheTelemetry& t, const CacheTelemetryTotals& totals);

// Holds no state of its own: it works on the shared totals under their mutex.
class CacheTelemetryHub {
 public:
  static CacheTelemetryHub& instance();

  // Adds one finished request (a record that was never filled counts nothing) and logs it.
  void turn(const RequestCacheTelemetry& t);
  CacheTelemetryTotals snapshot() const;
  void reset();
  double hit_rate() const;
  std::string json() const;

 private:
  CacheTelemetryHub() = default;
};

}  // namespace quon
