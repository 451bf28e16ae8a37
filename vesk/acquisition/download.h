// Resumable downloads of one artifact: a partial file continued with byte ranges, a job record
// beside it, retries with doubling waits, and promotion only after the size and digest check.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "vesk/acquisition/verify.h"
#include "vesk/util/http/client.h"

namespace vesk::acquisition::download {

namespace job {
struct Job {
  std::string url;
  std::optional<std::uint64_t> total;
  std::uint32_t attempt = 0;
  bool operator==(const Job&) const = default;
};
// "<dest>.part" and "<dest>.part.toml".
std::filesystem::path part_path(const std::filesystem::path& dest);
std::filesystem::path job_path(const std::filesystem::path& dest);
// None when the record is missing, unreadable or malformed.
std::optional<Job> load(const std::filesystem::path& dest);
std::expected<void, std::string> save(const std::filesystem::path& dest, const Job& job);
}  // namespace job

namespace disposition {
struct Disposition {
  enum class Kind { Restart, Append, Complete } kind;
  std::uint64_t offset = 0;  // Append
  bool operator==(const Disposition&) const = default;
};
std::expected<Disposition, std::string> decide(std::uint16_t status, std::uint64_t offset);
}  // namespace disposition

struct RetryPolicy {
  std::uint64_t base_delay_ms = 0;
  std::uint64_t max_delay_ms = 0;
  std::uint32_t max_attempts = 0;
};
struct RetryFailure {
  std::string error;
  std::uint32_t attempts = 0;
  bool operator==(const RetryFailure&) const = default;
};

namespace retry {
using Attempt = std::function<std::expected<std::uint64_t, std::string>(std::uint32_t)>;
using Wait = std::function<void(std::chrono::milliseconds)>;
// min(base x 2^k, max) without overflow.
std::uint64_t delay_ms(const RetryPolicy& policy, std::uint32_t k);
// Attempts from `first` on until one succeeds or the index reaches max_attempts; always one.
std::expected<std::uint64_t, RetryFailure> run(const RetryPolicy& policy, std::uint32_t first,
                                               const Attempt& attempt, const Wait& wait);
}  // namespace retry

// Transfers into the partial file (resuming it with a range); answers its size afterwards.
std::expected<std::uint64_t, std::string> fetch(const http::Client& client, const std::string& url,
                                                const std::filesystem::path& dest,
                                                std::uint32_t attempt);
// Verifies the partial file and moves it to `dest`. A partial file that can never become the
// artifact (wrong digest, longer than expected) is deleted with its job record, so the next
// attempt starts from zero.
std::expected<std::uint64_t, verify::VerifyError> promote(const std::filesystem::path& dest,
                                                          const Expected& want);
std::expected<std::uint64_t, std::string> download_attempt(const std::string& url,
                                                           const std::filesystem::path& dest,
                                                           const Expected& want,
                                                           std::uint32_t attempt);
std::expected<std::uint64_t, std::string> download(const std::string& url,
                                                   const std::filesystem::path& dest,
                                                   const Expected& want);
std::expected<std::uint64_t, RetryFailure> download_with_retry(const std::string& url,
                                                               const std::filesystem::path& dest,
                                                               const Expected& want,
                                                               const RetryPolicy& policy);

}  // namespace vesk::acquisition::download
