// The context-usage chip of the status bar and the multi-line report of the context command:
// pure texts over the engine's usage record of the last turn.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vesk/engine/usage_snapshot.h"

namespace vesk::repl::widgets::context_stat {

using UsageStats = engine::UsageRecord;
using Instant = std::chrono::steady_clock::time_point;

namespace format {
// A count in thousands with one decimal ("12.3k", exact ties to even); below 1000 the integer.
std::string fmt_k(std::uint64_t n);
// " cr:{} cw:{} rt:{}" with only the non-zero parts; empty when all are zero.
std::string cache_suffix(const UsageStats& u);
namespace chip {
// "[in/window cache pct%]" or "[in cache]" without a window; empty before any usage.
std::string chip(const UsageStats& u);
}  // namespace chip
}  // namespace format

namespace report {
// Digits with a comma before every group of three from the right.
std::string fmt_num(std::uint64_t n);
// "{:.1}%" of used/window, "—" without a window.
std::string pct_used(std::uint64_t used, std::uint64_t window);
// "{}m ago" past 59 seconds, else "{}s ago".
std::string fmt_age(Instant at, Instant now);
std::string fmt_age(Instant at);
namespace build {
std::string report(const UsageStats& u, std::optional<Instant> last_update,
                   std::string_view provider, std::string_view model, std::uint64_t cache_ttl_secs,
                   Instant now);
std::string report(const UsageStats& u, std::optional<Instant> last_update,
                   std::string_view provider, std::string_view model, std::uint64_t cache_ttl_secs);
}  // namespace build
}  // namespace report

}  // namespace vesk::repl::widgets::context_stat
