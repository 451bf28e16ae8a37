/*
 * Records faults and failures of a tier, using two flags so that each kind is logged once while
 * the fault count keeps rising, and reduces per-tier hit counts to one label.
 */
#include "win-tarvo-server/kvcache/kv_health.h"

#include <cstdio>

namespace quon {

void KVHealth::log_once(const char* tag, const std::string& reason) const {
  std::fprintf(stderr,
               "[qeta kv-health] %s %s: %s \xE2\x80\x94 degrading to recompute, requests continue "
               "(11.09)\n",
               name.c_str(), tag, reason.c_str());
}

void KVHealth::note_fault(const std::string& reason) {
  ++faults;
  if (!fault_logged) {
    fault_logged = true;
    log_once("FAULT", reason);
  }
}

void KVHealth::mark_failed(const std::string& reason) {
  ++faults;
  // Later failures still count as faults but do not overwrite the first reason.
  if (healthy) last_error = reason;
  healthy = false;
  if (!failure_logged) {
    failure_logged = true;
    log_once("FAILED", reason);
  }
}

std::string tier_label(uint64_t gpu, uint64_t host, uint64_t disk) {
  // Counts the tiers with hits, not the hits: 5, 0, 2 gives two sources, hence "mixed".
  int sources = (gpu != 0) + (host != 0) + (disk != 0);
  if (sources == 0) return "none";
  if (sources > 1) return "mixed";
  if (gpu != 0) return "gpu";
  return host != 0 ? "host" : "disk";
}

}  // namespace quon
