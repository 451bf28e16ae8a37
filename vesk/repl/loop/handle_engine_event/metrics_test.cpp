// The turn metrics line, on an injected clock.
#include <gtest/gtest.h>

#include "vesk/repl/loop/handle_engine_event/handle_engine_event.h"

namespace vesk::repl {
namespace {

using std::chrono::milliseconds;

// Stands still unless a test sets it, which makes the expected durations exact.
Instant g_now{};
Instant fake_now() { return g_now; }

// The clock and start begin at the same instant, and at(ms) counts from start, so moving g_now
// does not shift the marks a test has built.
struct Metrics : ::testing::Test {
  void SetUp() override {
    g_now = Instant{} + std::chrono::hours(1);
    turn_metrics::set_clock(&fake_now);
  }
  void TearDown() override { turn_metrics::set_clock(nullptr); }
  Instant at(int ms) const { return start + milliseconds(ms); }
  Instant start = Instant{} + std::chrono::hours(1);
};

TEST_F(Metrics, Durations) {
  EXPECT_EQ(turn_metrics::dur(0), "0ms");
  EXPECT_EQ(turn_metrics::dur(999), "999ms");
  EXPECT_EQ(turn_metrics::dur(1000), "1.00s");
  // Seconds carry two decimals: 4214 ms shows as 4.21s.
  EXPECT_EQ(turn_metrics::dur(4214), "4.21s");
  // An end before its start gives 0, not a negative or wrapped value.
  EXPECT_EQ(turn_metrics::millis_between(at(5), at(2)), 0u);
  // Part milliseconds are cut off, not rounded: 1999 µs is 1 ms.
  EXPECT_EQ(turn_metrics::millis_between(at(0), at(0) + std::chrono::microseconds(1999)), 1u);
}

// Each row fills a state, sets the clock to its elapsed time and compares the whole line. With
// decode_ms at 0 the rate uses the time since first output: 311 tokens over 2000 - 100 = 1900 ms
// give 163.7 tok/s. With decode_ms set it uses that: 50 reasoning tokens over 500 ms give 100.0.
TEST_F(Metrics, Lines) {
  struct Case {
    const char* what;
    int elapsed;
    // Text 200 ms after the first output adds no "answer at" part, text 300 ms after it does.
    std::optional<int> first_output, first_text;
    bool usage_seen;
    engine::UsageRecord usage;
    std::uint64_t out_total, reasoning_total;
    unsigned decode_ms;
    const char* want;
  } cases[] = {
      {"nothing", 12, {}, {}, false, {}, 0, 0, 0, "✻ Completed in 12ms"},
      {"text soon after output",
       900,
       300,
       500,
       false,
       {},
       0,
       0,
       0,
       "✻ Completed in 900ms · TTFT 300ms"},
      {"text late",
       900,
       300,
       600,
       false,
       {},
       0,
       0,
       0,
       "✻ Completed in 900ms · TTFT 300ms · answer at 600ms"},
      {"two responses sum",
       2000,
       100,
       100,
       true,
       {1520, 200, 0, 1024, 0, 0},
       311,
       0,
       0,
       "✻ Completed in 2.00s · TTFT 100ms · 1520 in / 311 out · 163.7 tok/s · cache hit 1024"},
      {"summed response time",
       4210,
       812,
       812,
       true,
       {1520, 311, 0, 0, 0, 0},
       311,
       0,
       1000,
       "✻ Completed in 4.21s · TTFT 812ms · 1520 in / 311 out · 311.0 tok/s"},
      {"reasoning",
       1000,
       0,
       {},
       true,
       {10, 0, 0, 0, 0, 40},
       0,
       50,
       500,
       "✻ Completed in 1.00s · TTFT 0ms · 10 in / 0 out · 50 reasoning · 100.0 tok/s"},
      {"no usage, streamed text",
       500,
       100,
       100,
       false,
       {},
       0,
       0,
       0,
       "✻ Completed in 500ms · TTFT 100ms"},
      {"usage but no output instant",
       500,
       {},
       {},
       true,
       {5, 5, 0, 0, 0, 0},
       5,
       0,
       0,
       "✻ Completed in 500ms · 5 in / 5 out"},
  };
  for (const auto& c : cases) {
    AppState s;
    s.usage_seen = c.usage_seen;
    s.last_usage = c.usage;
    s.output_tokens_total = c.out_total;
    s.reasoning_tokens_total = c.reasoning_total;
    s.decode_ms = c.decode_ms;
    // line_for reads the end of the turn from the clock, so this has to be set before the call.
    g_now = at(c.elapsed);
    auto opt = [&](std::optional<int> ms) -> std::optional<Instant> {
      return ms ? std::optional(at(*ms)) : std::nullopt;
    };
    EXPECT_EQ(turn_metrics::line_for(s, start, opt(c.first_output), opt(c.first_text)), c.want)
        << c.what;
  }
  AppState s;
  // Without a start there is no line at all, even with both output marks present.
  EXPECT_EQ(turn_metrics::line_for(s, std::nullopt, start, start), std::nullopt);
}

TEST_F(Metrics, DecodeWindowAddsTheOpenSegment) {
  AppState s;
  s.decode_ms = 100;
  s.usage_in_segment = true;
  s.segment_started = at(200);
  g_now = at(450);
  // The closed segments' 100 ms plus the open one's 450 - 200 = 250 ms.
  EXPECT_EQ(turn_metrics::decode_window(s, start, at(10), 450), 350u);
  s.decode_ms = 0;
  s.usage_in_segment = false;
  // With no measured segment the window falls back to the time since first output, 450 - 10 = 440.
  EXPECT_EQ(turn_metrics::decode_window(s, start, at(10), 450), 440u);
  EXPECT_EQ(turn_metrics::decode_window(s, start, std::nullopt, 450), 0u);
  // A first output later than the elapsed time gives 0 instead of wrapping below it.
  EXPECT_EQ(turn_metrics::decode_window(s, start, at(500), 450), 0u);
}

}  // namespace
}  // namespace vesk::repl
