// Bounded retry of a model request, and the hints that a final authorisation or rate-limit
// failure gets.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "vesk/util/error.h"

namespace vesk::util::retry {

// The response status an HTTP error carries; none when the exchange failed before a status
// arrived, or when the error is of another kind.
std::optional<int> http_status(const Error& e);

// A provider error that mentions 503 (as a number of its own, not inside a port such as
// 45031), "overloaded" (exact case), or the status line of a 502 or 504 answer ("502 Bad
// Gateway", "504 Gateway Timeout"), or an HTTP error with no status or with 502, 503 or 504.
bool is_retryable(const Error& e);

// Appends " — " and the 401 or 429 hint where one applies (a provider message names the code as
// a number of its own, not inside a longer run of digits such as a port), turning the error into a
// provider error holding the given error's display text; otherwise the error comes back unchanged.
Error annotate_status(Error e);

// "500ms", "1s", "2s".
std::string format_delay(std::chrono::milliseconds d);

struct RetryHooks {
  // Writes one note line ("retrying in 500ms (1/3)...").
  std::function<void(std::string_view)> note;
  // Sleeps; false when the stop token fired first (the retry then gives up with the last error).
  std::function<bool(std::chrono::milliseconds, std::stop_token)> sleep;
};

// Runs `attempt` until it succeeds, at most 1 + `retries` times, waiting 500 ms, 1 s, 2 s...
// before the retries of retryable errors; the final error is annotated.
template <class T>
Result<T> with_retry(int retries, const std::function<Result<T>()>& attempt,
                     const RetryHooks& hooks, std::stop_token stop = {}) {
  for (int a = 0;; ++a) {
    Result<T> r = attempt();
    if (r) return r;
    if (a >= retries || !is_retryable(r.error()))
      return std::unexpected(annotate_status(r.error()));
    const std::chrono::milliseconds delay(500LL << a);
    if (hooks.note) {
      hooks.note("retrying in " + format_delay(delay) + " (" + std::to_string(a + 1) + "/" +
                 std::to_string(retries) + ")...");
    }
    if (hooks.sleep && !hooks.sleep(delay, stop))
      return std::unexpected(annotate_status(r.error()));
  }
}

}  // namespace vesk::util::retry
