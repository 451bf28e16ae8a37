// Memory fit and eviction; see memfit.h.
#include "vesk/model_catalog/profile/memfit.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace vesk::model_catalog {

namespace memfit {
// Puts a memory-fit verdict into words and picks resident models to unload, either to free an
// amount of memory or because they have been idle too long. The functions keep no state and unload
// nothing: they return text or names, and the caller acts on them.
std::string explain(const FitEstimate& fit) {
  const double gib = 1'073'741'824.0;
  const double est = static_cast<double>(fit.estimate_bytes) / gib;
  const double budget = static_cast<double>(fit.budget_bytes) / gib;
  // Tested before the verdict, because a budget of 0 means unknown and `fits` then has no bearing
  // on the text.
  if (fit.budget_bytes == 0)
    return fmt::format("estimate {:.2f} GiB (budget unknown — not gated)", est);
  // The verdict is not recomputed from the two sizes, so the sign printed follows `fits` even
  // where the rounded numbers suggest otherwise.
  if (fit.fits) return fmt::format("estimate {:.2f} GiB ≤ {:.2f} GiB budget — fits", est, budget);
  return fmt::format("estimate {:.2f} GiB > {:.2f} GiB budget — WILL NOT FIT", est, budget);
}
}  // namespace memfit

namespace evict {
std::vector<std::string> plan_eviction(const std::vector<Resident>& residents,
                                       std::uint64_t bytes_to_free) {
  std::vector<std::string> out;
  if (bytes_to_free == 0) return out;
  // Sorts pointers to avoid copying the names; they stay valid because `residents` does not change
  // here.
  std::vector<const Resident*> order;
  for (const Resident& r : residents) order.push_back(&r);
  std::stable_sort(order.begin(), order.end(), [](const Resident* a, const Resident* b) {
    if (a->idle_secs != b->idle_secs) return a->idle_secs > b->idle_secs;
    return a->bytes > b->bytes;
  });
  std::uint64_t freed = 0;
  for (const Resident* r : order) {
    // Tested before each pick, so reaching the amount exactly ends the plan. If the residents
    // together hold too little, all of them are returned.
    if (freed >= bytes_to_free) break;
    out.push_back(r->name);
    // The sum stops at the maximum. With 10 bytes freed and a resident of the maximum size, a
    // plain sum would wrap to 9 and more models would be unloaded for nothing.
    freed = r->bytes > std::numeric_limits<std::uint64_t>::max() - freed
                ? std::numeric_limits<std::uint64_t>::max()
                : freed + r->bytes;
  }
  return out;
}

std::vector<std::string> ttl_expired(const std::vector<Resident>& residents,
                                     std::uint32_t ttl_secs) {
  std::vector<std::string> out;
  if (ttl_secs == 0) return out;
  for (const Resident& r : residents)
    if (r.idle_secs >= ttl_secs) out.push_back(r.name);
  return out;
}
}  // namespace evict

}  // namespace vesk::model_catalog
