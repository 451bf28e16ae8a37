// Formatting of token counts for the chip and the context report.
#include "vesk/repl/widgets/context_stat/context_stat.h"

#include <fmt/format.h>

#include <vector>

namespace vesk::repl::widgets::context_stat {

namespace format {

// Turns one usage record into a short chip and a longer report. The chip uses counts rounded by
// fmt_k, while the report prints exact ones through fmt_num and quotes the chip near its end, so
// both come from the same record. Zero input tokens stand for no usage yet, and a zero context
// window for an unknown one, which also keeps the divisions from dividing by zero.
std::string fmt_k(std::uint64_t n) {
  if (n < 1000) return std::to_string(n);
  // Tenths of thousands in integers, so that an exact tie (1250) is seen as one and goes to
  // the even neighbour, which a binary fraction could not promise.
  std::uint64_t tenths = n / 100, rest = n % 100;
  // 1250 gives 12 tenths and rest 50; 12 is even, so it stays 1.2k. 1350 gives 13, which is odd,
  // so it becomes 1.4k.
  if (rest > 50 || (rest == 50 && tenths % 2 == 1)) ++tenths;
  return fmt::format("{}.{}k", tenths / 10, tenths % 10);
}

std::string cache_suffix(const UsageStats& u) {
  std::vector<std::string> parts;
  if (u.cache_read_tokens > 0) parts.push_back("cr:" + fmt_k(u.cache_read_tokens));
  if (u.cache_write_tokens > 0) parts.push_back("cw:" + fmt_k(u.cache_write_tokens));
  if (u.reasoning_tokens > 0) parts.push_back("rt:" + fmt_k(u.reasoning_tokens));
  if (parts.empty()) return "";
  // The leading space lets chip put this straight after a count, with no stray blank when there
  // are no parts.
  return " " + fmt::format("{}", fmt::join(parts, " "));
}

namespace chip {
std::string chip(const UsageStats& u) {
  if (u.input_tokens == 0) return "";
  if (u.context_window > 0) {
    double pct = double(u.input_tokens) / double(u.context_window) * 100.0;
    return fmt::format("[{}/{}{} {:.0f}%]", fmt_k(u.input_tokens), fmt_k(u.context_window),
                       cache_suffix(u), pct);
  }
  return fmt::format("[{}{}]", fmt_k(u.input_tokens), cache_suffix(u));
}
}  // namespace chip

}  // namespace format

namespace report {

std::string fmt_num(std::uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // Counts the digits still to come: in 1234567 that is 6 at i = 1 and 3 at i = 4, giving
    // 1,234,567. The test on i keeps 123456 from starting with a comma.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string pct_used(std::uint64_t used, std::uint64_t window) {
  if (window == 0) return "—";
  return fmt::format("{:.1f}%", double(used) / double(window) * 100.0);
}

std::string fmt_age(Instant at, Instant now) {
  // An instant later than `now` counts as zero seconds old rather than giving a negative age;
  // fractions of a second are dropped.
  auto secs = now > at ? std::chrono::duration_cast<std::chrono::seconds>(now - at).count() : 0;
  if (secs > 59) return fmt::format("{}m ago", secs / 60);
  return fmt::format("{}s ago", secs);
}

std::string fmt_age(Instant at) { return fmt_age(at, std::chrono::steady_clock::now()); }

namespace build {

std::string report(const UsageStats& u, std::optional<Instant> last_update,
                   std::string_view provider, std::string_view model, std::uint64_t cache_ttl_secs,
                   Instant now) {
  if (u.input_tokens == 0) return "No usage data yet — complete a turn first.";
  std::vector<std::string> l;
  l.push_back("Context usage (last turn)");
  std::string rule;
  // The glyph takes several bytes in UTF-8, so it is appended as a string; the std::string fill
  // constructor repeats a single char only.
  for (int i = 0; i < 25; ++i) rule += "─";
  l.push_back(rule);
  l.push_back(fmt::format("Provider:       {}", provider));
  l.push_back(fmt::format("Model:          {}", model));
  l.push_back(fmt::format("Tokens in:      {}", fmt_num(u.input_tokens)));
  l.push_back(fmt::format("Tokens out:     {}", fmt_num(u.output_tokens)));
  if (u.context_window > 0)
    l.push_back(fmt::format("Context window: {} ({})", fmt_num(u.context_window),
                            pct_used(u.input_tokens, u.context_window)));
  l.push_back(fmt::format("Cache read:     {}", fmt_num(u.cache_read_tokens)));
  l.push_back(fmt::format("Cache write:    {}", fmt_num(u.cache_write_tokens)));
  // The minutes are whole ones rounded down, so 90 seconds read as ~1m.
  l.push_back(fmt::format("Cache TTL:      {}s (~{}m)", cache_ttl_secs, cache_ttl_secs / 60));
  if (u.reasoning_tokens > 0)
    l.push_back(fmt::format("Reasoning:      {}", fmt_num(u.reasoning_tokens)));
  if (last_update) l.push_back(fmt::format("Last updated:   {}", fmt_age(*last_update, now)));
  std::string c = format::chip::chip(u);
  if (!c.empty()) l.push_back(fmt::format("Status chip:    {}", c));
  return fmt::format("{}", fmt::join(l, "\n"));
}

std::string report(const UsageStats& u, std::optional<Instant> last_update,
                   std::string_view provider, std::string_view model,
                   std::uint64_t cache_ttl_secs) {
  // The clock is read only here; the longer overload takes `now` from its caller, so its text
  // depends on its arguments alone.
  return report(u, last_update, provider, model, cache_ttl_secs, std::chrono::steady_clock::now());
}

}  // namespace build
}  // namespace report

}  // namespace vesk::repl::widgets::context_stat
