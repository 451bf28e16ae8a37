// Cache telemetry totals and their texts.
#include "win-tarvo-server/kvcache/cache_telemetry.h"

#include <cstdio>

namespace quon {
namespace {

double ratio(uint64_t hits, uint64_t misses) {
  // No lookups yet gives 0.0, where the division would be 0 by 0.
  uint64_t all = hits + misses;
  return all == 0 ? 0.0 : static_cast<double>(hits) / static_cast<double>(all);
}

}  // namespace

std::mutex& cache_telemetry_mu() {
  static std::mutex mu;
  return mu;
}

// Hands out the bare object, so callers must hold cache_telemetry_mu for as long as they use the
// reference.
CacheTelemetryTotals& cache_telemetry_tot() {
  static CacheTelemetryTotals totals;
  return totals;
}

std::string cache_telemetry_json(const RequestCacheTelemetry& t) {
  std::string out = "{\"hit_chunks\":" + std::to_string(t.hit_chunks);
  out += ",\"miss_chunks\":" + std::to_string(t.miss_chunks);
  // tier is written as it stands, so it must be a plain word that needs no JSON escaping.
  out += ",\"tier\":\"" + t.tier + "\"";
  out += ",\"bytes\":" + std::to_string(t.bytes);
  out += ",\"prefill_tokens_skipped\":" + std::to_string(t.prefill_tokens_skipped) + "}";
  return out;
}

// The aggregate part expects totals that already include this request: 3 hits and 1 miss in all
// print as 75.0% (3/4).
void cache_stat_print(const RequestCacheTelemetry& t, const CacheTelemetryTotals& totals) {
  std::fprintf(stderr,
               "[mlx-tarvo] STAT cache: hit=%d miss=%d tier=%s bytes=%llu skipped=%d | agg %.1f%% "
               "(%llu/%llu) over %llu req\n",
               t.hit_chunks, t.miss_chunks, t.tier.c_str(),
               static_cast<unsigned long long>(t.bytes), t.prefill_tokens_skipped,
               100.0 * ratio(totals.hit_chunks, totals.miss_chunks),
               static_cast<unsigned long long>(totals.hit_chunks),
               static_cast<unsigned long long>(totals.hit_chunks + totals.miss_chunks),
               static_cast<unsigned long long>(totals.requests));
}

CacheTelemetryHub& CacheTelemetryHub::instance() {
  static CacheTelemetryHub hub;
  return hub;
}

void CacheTelemetryHub::turn(const RequestCacheTelemetry& t) {
  if (!t.filled) return;
  // Filled under the lock and printed after it, so writing to stderr does not hold up other
  // threads that need the totals.
  CacheTelemetryTotals copy;
  {
    std::lock_guard<std::mutex> lock(cache_telemetry_mu());
    CacheTelemetryTotals& tot = cache_telemetry_tot();
    tot.requests += 1;
    tot.hit_chunks += static_cast<uint64_t>(static_cast<int64_t>(t.hit_chunks));
    tot.miss_chunks += static_cast<uint64_t>(static_cast<int64_t>(t.miss_chunks));
    tot.prefill_tokens_skipped +=
        static_cast<uint64_t>(static_cast<int64_t>(t.prefill_tokens_skipped));
    tot.bytes += t.bytes;
    uint64_t hits = static_cast<uint64_t>(static_cast<int64_t>(t.hit_chunks));
    // The hits go to the one tier the request names; another name raises hit_chunks only, so the
    // tier counts need not add up to it. Misses have no tier.
    if (t.tier == "session") tot.session += hits;
    if (t.tier == "gpu") tot.gpu += hits;
    if (t.tier == "host") tot.host += hits;
    if (t.tier == "disk") tot.disk += hits;
    if (t.tier == "mixed") tot.mixed += hits;
    copy = tot;
  }
  cache_stat_print(t, copy);
}

CacheTelemetryTotals CacheTelemetryHub::snapshot() const {
  std::lock_guard<std::mutex> lock(cache_telemetry_mu());
  // The copy is made before the guard lets go, so callers get totals that belong together.
  return cache_telemetry_tot();
}

void CacheTelemetryHub::reset() {
  std::lock_guard<std::mutex> lock(cache_telemetry_mu());
  cache_telemetry_tot() = CacheTelemetryTotals{};
}

double CacheTelemetryHub::hit_rate() const {
  // snapshot takes the lock itself, so this must not be called with cache_telemetry_mu held.
  CacheTelemetryTotals s = snapshot();
  return ratio(s.hit_chunks, s.miss_chunks);
}

std::string CacheTelemetryHub::json() const {
  // One snapshot feeds the rate and the counts, so they agree; 1 hit and 2 misses give the number
  // 0.3333.
  CacheTelemetryTotals s = snapshot();
  char rate[16];
  std::snprintf(rate, sizeof rate, "%.4f", ratio(s.hit_chunks, s.miss_chunks));
  auto u = [](uint64_t v) { return std::to_string(v); };
  std::string out =
      "{\"requests\":" + u(s.requests) + ",\"hit_chunks\":" + u(s.hit_chunks) +
      ",\"miss_chunks\":" + u(s.miss_chunks) + ",\"hit_rate\":" + rate +
      ",\"bytes\":" + u(s.bytes) + ",\"prefill_tokens_skipped\":" + u(s.prefill_tokens_skipped) +
      ",\"tiers\":{\"session\":" + u(s.session) + ",\"gpu\":" + u(s.gpu) +
      ",\"host\":" + u(s.host) + ",\"disk\":" + u(s.disk) + ",\"mixed\":" + u(s.mixed) + "}}";
  return out;
}

}  // namespace quon
