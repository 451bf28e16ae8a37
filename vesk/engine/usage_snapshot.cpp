// Usage statistics of the engine.
#include "vesk/engine/usage_snapshot.h"

namespace vesk::engine {

// The first lock is released before the second is taken, so the two are never held together and no
// lock order is needed.
void UsageSnapshot::record(const UsageRecord& r) {
  {
    std::lock_guard lock(usage_mutex_);
    last_usage_ = r;
  }
  std::lock_guard lock(updated_mutex_);
  updated_at_ = std::chrono::steady_clock::now();
}

void UsageSnapshot::record_duration(std::uint64_t ms) {
  std::lock_guard lock(duration_mutex_);
  last_turn_ms_ = ms;
}

// Empty until the first record_duration call, which tells "no turn yet" from a turn of 0 ms.
std::optional<std::uint64_t> UsageSnapshot::duration_ms() const {
  std::lock_guard lock(duration_mutex_);
  return last_turn_ms_;
}

bool UsageSnapshot::had_cache_hits() const {
  std::lock_guard lock(usage_mutex_);
  return last_usage_.cache_read_tokens != 0;
}

UsageCopy UsageSnapshot::get() const {
  UsageCopy c;
  {
    std::lock_guard lock(usage_mutex_);
    c.usage = last_usage_;
  }
  std::lock_guard lock(updated_mutex_);
  c.updated_at = updated_at_;
  return c;
}

}  // namespace vesk::engine
