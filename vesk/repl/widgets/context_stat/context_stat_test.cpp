// The chip and report texts against the documented examples.
#include "vesk/repl/widgets/context_stat/context_stat.h"

#include <gtest/gtest.h>

namespace vesk::repl::widgets::context_stat {
namespace {

using namespace std::chrono_literals;

// Checks the chip, the number formats and the whole report against literal texts. This helper
// builds the records; its arguments run input, window, cache read, cache write, reasoning, output,
// and those left out are zero, which the formatters treat as absent or unknown. Ages are measured
// from a fixed `now`, so no result depends on the clock.
UsageStats usage(std::uint64_t in, std::uint64_t window = 0, std::uint64_t cr = 0,
                 std::uint64_t cw = 0, std::uint64_t rt = 0, std::uint64_t out = 0) {
  UsageStats u;
  u.input_tokens = in;
  u.output_tokens = out;
  u.context_window = window;
  u.cache_read_tokens = cr;
  u.cache_write_tokens = cw;
  u.reasoning_tokens = rt;
  return u;
}

TEST(ContextStat, FmtKRoundsTiesToEven) {
  struct Case {
    std::uint64_t n;
    const char* want;
  } cases[] = {{0, "0"},           {999, "999"},        {1000, "1.0k"},      {1250, "1.2k"},
               {1350, "1.4k"},     {1251, "1.3k"},      {12345, "12.3k"},    {45678, "45.7k"},
               {200000, "200.0k"}, {999950, "1000.0k"}, {1049999, "1050.0k"}};
  // 1251 lies just past the tie and rounds up, unlike 1250. 999950 rounds to 1000.0k because there
  // is no larger unit. The streamed count names the failing case.
  for (const Case& c : cases) EXPECT_EQ(format::fmt_k(c.n), c.want) << c.n;
}

TEST(ContextStat, ChipTexts) {
  struct Case {
    UsageStats u;
    const char* want;
  } cases[] = {
      {usage(0, 200000, 5), ""},
      {usage(999), "[999]"},
      {usage(1000), "[1.0k]"},
      {usage(1250), "[1.2k]"},
      {usage(45678, 200000, 40000), "[45.7k/200.0k cr:40.0k 23%]"},
      {usage(500, 0, 0, 2000, 1500), "[500 cw:2.0k rt:1.5k]"},
      {usage(1, 8, 0), "[1/8 12%]"},  // 12.5 goes to the even 12
      {usage(3, 8, 0), "[3/8 38%]"},  // 37.5 goes to the even 38
  };
  // The first case has a window and cache reads but no input, and still gives an empty chip.
  for (const Case& c : cases) EXPECT_EQ(format::chip::chip(c.u), c.want);
  EXPECT_EQ(format::cache_suffix(usage(10)), "");
}

TEST(ContextStat, FmtNum) {
  EXPECT_EQ(report::fmt_num(0), "0");
  EXPECT_EQ(report::fmt_num(999), "999");
  EXPECT_EQ(report::fmt_num(1000), "1,000");
  EXPECT_EQ(report::fmt_num(1234567), "1,234,567");
  EXPECT_EQ(report::pct_used(1, 0), "—");
  // 45678 of 200000 is 22.839 percent: one decimal here, but 23% in the chip.
  EXPECT_EQ(report::pct_used(45678, 200000), "22.8%");
}

TEST(ContextStat, ReportWithEverything) {
  // A made-up instant ten hours after the clock's epoch, so the subtractions below stay at
  // positive times.
  const Instant now{std::chrono::hours(10)};
  // The cache write count of 12 is below 1000, so it reads the same in the report line and in the
  // chip.
  EXPECT_EQ(report::build::report(usage(45678, 200000, 40000, 12, 7, 321), now - 59s, "openai",
                                  "gpt-x", 300, now),
            "Context usage (last turn)\n"
            "─────────────────────────\n"
            "Provider:       openai\n"
            "Model:          gpt-x\n"
            "Tokens in:      45,678\n"
            "Tokens out:     321\n"
            "Context window: 200,000 (22.8%)\n"
            "Cache read:     40,000\n"
            "Cache write:    12\n"
            "Cache TTL:      300s (~5m)\n"
            "Reasoning:      7\n"
            "Last updated:   59s ago\n"
            "Status chip:    [45.7k/200.0k cr:40.0k cw:12 rt:7 23%]");
}

TEST(ContextStat, ReportLeavesOutWhatIsUnknown) {
  const Instant now{std::chrono::hours(10)};
  // No window, no reasoning tokens and no update time: each leaves out its own line, while the
  // cache lines stay even at zero.
  std::string r = report::build::report(usage(1000), std::nullopt, "p", "m", 90, now);
  EXPECT_EQ(r.find("Context window"), std::string::npos);
  EXPECT_EQ(r.find("Reasoning"), std::string::npos);
  EXPECT_EQ(r.find("Last updated"), std::string::npos);
  EXPECT_NE(r.find("Tokens in:      1,000\n"), std::string::npos);
  EXPECT_NE(r.find("Cache TTL:      90s (~1m)"), std::string::npos);
  EXPECT_NE(r.find("Status chip:    [1.0k]"), std::string::npos);
  // Zero input replaces the whole report, although an update time is given.
  EXPECT_EQ(report::build::report(usage(0), now, "p", "m", 300, now),
            "No usage data yet — complete a turn first.");
  // 60 seconds is the first age shown in minutes, and with no hour unit 3600 seconds stay 60m.
  EXPECT_EQ(report::fmt_age(now - 60s, now), "1m ago");
  EXPECT_EQ(report::fmt_age(now - 59s, now), "59s ago");
  EXPECT_EQ(report::fmt_age(now - 3600s, now), "60m ago");
}

}  // namespace
}  // namespace vesk::repl::widgets::context_stat
