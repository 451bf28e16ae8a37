// The memory-fit line shown to the user, and which resident models to unload.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vesk::model_catalog {

namespace memfit {
struct FitEstimate {
  std::uint64_t estimate_bytes = 0;
  std::uint64_t budget_bytes = 0;  // 0: unknown
  bool fits = false;               // the caller's verdict, reported as given
};
std::string explain(const FitEstimate& fit);
}  // namespace memfit

namespace evict {
struct Resident {
  std::string name;
  std::uint64_t bytes = 0;
  std::uint32_t idle_secs = 0;
};
// Longest idle first (then larger first) until `bytes_to_free` is reached.
std::vector<std::string> plan_eviction(const std::vector<Resident>& residents,
                                       std::uint64_t bytes_to_free);
// Residents idle for at least `ttl_secs`, in input order; 0 turns expiry off.
std::vector<std::string> ttl_expired(const std::vector<Resident>& residents,
                                     std::uint32_t ttl_secs);
}  // namespace evict

}  // namespace vesk::model_catalog
