// The engine's latest token usage and the duration of its latest turn, readable from other
// tasks while a turn writes them.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace vesk::engine {

struct UsageRecord {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t context_window = 0;  // of the model when recorded; 0 when not in the catalogue
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t cache_write_tokens = 0;
  std::uint64_t reasoning_tokens = 0;
  bool operator==(const UsageRecord&) const = default;
};

struct UsageCopy {
  UsageRecord usage;
  std::optional<std::chrono::steady_clock::time_point> updated_at;
};

// Three parts behind three mutexes, so a reader of one never waits for a writer of another.
class UsageSnapshot {
 public:
  void record(const UsageRecord& r);
  void record_duration(std::uint64_t ms);
  std::optional<std::uint64_t> duration_ms() const;
  bool had_cache_hits() const;
  UsageCopy get() const;

 private:
  mutable std::mutex usage_mutex_;
  UsageRecord last_usage_;
  mutable std::mutex updated_mutex_;
  std::optional<std::chrono::steady_clock::time_point> updated_at_;
  mutable std::mutex duration_mutex_;
  std::optional<std::uint64_t> last_turn_ms_;
};

}  // namespace vesk::engine
