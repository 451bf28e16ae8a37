// The turn's summary line: elapsed time, latency, tokens, rate and cache hits.
#include <fmt/format.h>

#include <atomic>

#include "vesk/repl/loop/handle_engine_event/handle_engine_event.h"

namespace vesk::repl::turn_metrics {
namespace {

// Builds a turn's closing line from the counters in AppState and up to three instants. line_for
// gathers segments in a fixed order, skips those with nothing to report and joins them after the
// elapsed time; without a start it returns nothing. The present is read through now(), so a clock
// given to set_clock replaces the steady clock for the elapsed time and the running segment alike.
std::atomic<Clock> g_clock{nullptr};

std::uint64_t u64(Millis ms) { return static_cast<std::uint64_t>(ms); }

}  // namespace

void set_clock(Clock clock) { g_clock.store(clock); }

Instant now() {
  if (auto c = g_clock.load()) return c();
  return std::chrono::steady_clock::now();
}

Millis millis_between(Instant from, Instant to) {
  // Equal or reversed instants count as 0, never as a negative span; otherwise part milliseconds
  // are dropped, so 1,999,999 ns gives 1.
  if (to <= from) return 0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
  return static_cast<Millis>(ns / 1'000'000);
}

std::string dur(Millis ms) {
  if (ms >= 1000) return fmt::format("{:.2f}s", static_cast<double>(ms) / 1000.0);
  return fmt::format("{}ms", u64(ms));
}

void latency_segments(std::vector<std::string>& parts, std::optional<Instant> start,
                      std::optional<Instant> first_output, std::optional<Instant> first_text) {
  if (!start || !first_output) return;
  parts.push_back("TTFT " + dur(millis_between(*start, *first_output)));
  // With first output at 400 ms, text at 650 ms shows TTFT alone, while text at 651 ms adds
  // "answer at 651ms".
  if (first_text && millis_between(*first_output, *first_text) > 250)
    parts.push_back("answer at " + dur(millis_between(*start, *first_text)));
}

Millis decode_window(const AppState& state, std::optional<Instant> start,
                     std::optional<Instant> first_output, Millis elapsed) {
  Millis w = state.decode_ms;
  if (state.usage_in_segment && state.segment_started)
    w += millis_between(*state.segment_started, now());
  // A zero sum falls back to the time since first output: 5000 ms elapsed with output at 1200 ms
  // gives 3800. Without both instants the window is 0 and line_for omits the rate.
  if (w > 0) return w;
  if (!first_output || !start) return 0;
  const Millis to_first = millis_between(*start, *first_output);
  return elapsed > to_first ? elapsed - to_first : 0;
}

std::optional<std::string> line_for(const AppState& state, std::optional<Instant> start,
                                    std::optional<Instant> first_output,
                                    std::optional<Instant> first_text) {
  if (!start) return std::nullopt;
  const Millis elapsed = millis_between(*start, now());
  std::vector<std::string> parts;
  latency_segments(parts, start, first_output, first_text);
  std::uint64_t input = 0, output = state.output_tokens_total,
                reasoning = state.reasoning_tokens_total;
  if (state.usage_seen) {
    input = state.last_usage.input_tokens;
    output = std::max(state.last_usage.output_tokens, state.output_tokens_total);
    reasoning = std::max(state.last_usage.reasoning_tokens, state.reasoning_tokens_total);
  }
  if (input != 0 || output != 0) parts.push_back(fmt::format("{} in / {} out", input, output));
  if (reasoning != 0) parts.push_back(fmt::format("{} reasoning", reasoning));
  const Millis window = decode_window(state, start, first_output, elapsed);
  const std::uint64_t tokens = output + reasoning;
  // The window check also prevents a division by zero. Reasoning counts towards the rate: 300
  // output and 80 reasoning tokens over 3800 ms print 100.0 tok/s.
  if (window > 0 && tokens > 0)
    parts.push_back(fmt::format(
        "{:.1f} tok/s", static_cast<double>(tokens) * 1000.0 / static_cast<double>(window)));
  if (state.usage_seen && state.last_usage.cache_read_tokens != 0)
    parts.push_back(fmt::format("cache hit {}", state.last_usage.cache_read_tokens));
  if (parts.empty()) return "✻ Completed in " + dur(elapsed);
  return fmt::format("✻ Completed in {} · {}", dur(elapsed), fmt::join(parts, " · "));
}

}  // namespace vesk::repl::turn_metrics
