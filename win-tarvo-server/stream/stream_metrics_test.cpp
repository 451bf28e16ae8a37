// The stream-metrics switch, store and report table.
#include "win-tarvo-server/stream/stream_metrics.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "testkit/scoped_env.h"

namespace quon::wsm {
namespace {

// Checks the profiling switch, the shared store and the exact text of the report. report_text
// captures what report prints in a memory stream, so whole tables can be compared as strings. The
// switch and the store are process-wide, so the tests set g_on back to -1 or call reset around
// their work to stay independent of one another.
std::string report_text() {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* f = open_memstream(&buf, &len);
  report(f);
  // The buffer and its length are only dependable after a flush or close, so the close must come
  // before the copy. The buffer then belongs to the caller, who frees it.
  std::fclose(f);
  std::string out(buf, len);
  std::free(buf);
  return out;
}

TEST(StreamMetrics, SwitchDecidedOnceFromTheEnvironment) {
  const struct {
    const char* value;  // null: unset
    bool on;
  } cases[] = {{nullptr, false}, {"", false},     {"0", false},  {"1", true},
               {"yes", true},    {"false", true}, {"off", true}, {"00", true}};
  for (const auto& c : cases) {
    testkit::ScopedEnv env("QETA_STREAM_PROFILE", c.value);
    // Without this, enabled() would return the answer cached by the previous case.
    g_on = -1;
    EXPECT_EQ(enabled(), c.on) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(g_on, c.on ? 1 : 0);
    // Decided: a later change of the environment is not seen.
    testkit::ScopedEnv flipped("QETA_STREAM_PROFILE", c.on ? "0" : "1");
    EXPECT_EQ(enabled(), c.on);
  }
  testkit::ScopedEnv env("QETA_STREAM_PROFILE", "1");
  g_on = -1;
  ASSERT_TRUE(enabled());
  set_enabled(false);
  EXPECT_FALSE(enabled());
  set_enabled(true);
  EXPECT_TRUE(enabled());
  // Leaves the switch undecided, so later code in this process decides from its own environment.
  g_on = -1;
}

TEST(StreamMetrics, RecordRaisesThePeakAndResetClears) {
  reset();
  // The largest value sits in the middle, so a peak that merely followed the last row would show
  // 200 and fail.
  for (uint64_t rss : {100u, 300u, 200u}) record({"layer.0", 0, 0, 0, 0, false, rss});
  set_prefill_s(1.5);
  EXPECT_EQ(peak_rss(), 300u);
  EXPECT_EQ(prefill_s(), 1.5);
  ASSERT_EQ(rows().size(), 3u);
  EXPECT_EQ(rows()[2].rss_bytes, 200u);
  // rows() is a copy.
  auto copy = rows();
  copy.clear();
  EXPECT_EQ(store().rows.size(), 3u);
  reset();
  EXPECT_EQ(peak_rss(), 0u);
  EXPECT_EQ(prefill_s(), 0.0);
  EXPECT_TRUE(rows().empty());
}

TEST(StreamMetrics, ReportTables) {
  const struct {
    const char* label;
    std::function<void()> fill;
    std::string text;
  } cases[] = {
      {"no rows", [] {}, "[stream-metrics] no rows (profile OFF?)\n"},
      {"two rows; the peak comes from the first",
       [] {
         // 1 GiB in 0.5 s is 2 GiB/s. With the next row the total is 1536 MiB in 0.75 s, again 2
         // GiB/s.
         record({"embed", 0.5, 1ull << 30, 0, 0, false, 3072ull << 20});
         record({"layer.0", 0.25, 1ull << 29, 0.1, 0.01, true, 2048ull << 20});
         set_prefill_s(1.2345);
       },
       "\n  group        pf   load ms   MiB     GiB/s    compute ms  evict ms   RSS MiB\n"
       "  ------------ --- --------- ------- -------- ----------- --------- ---------\n"
       "  embed        -     500.000  1024.0     2.00       0.000     0.000    3072.0\n"
       "  layer.0      y     250.000   512.0     2.00     100.000    10.000    2048.0\n"
       "  ------------ --- --------- ------- -------- ----------- --------- ---------\n"
       "  TOTAL              750.000  1536.0     2.00     100.000    10.000    3072.0\n"
       "\n  TTFT / prefill: 1234.500 ms   peak RSS: 3072.0 MiB   read: 1536.0 MiB @ 2.00 GiB/s\n"},
      {"a row without load time has no rate",
       [] {
         record({"layer.1", 0, 1 << 20, 0, 0, false, 0});
       },
       "\n  group        pf   load ms   MiB     GiB/s    compute ms  evict ms   RSS MiB\n"
       "  ------------ --- --------- ------- -------- ----------- --------- ---------\n"
       "  layer.1      -       0.000     1.0     0.00       0.000     0.000       0.0\n"
       "  ------------ --- --------- ------- -------- ----------- --------- ---------\n"
       "  TOTAL                0.000     1.0     0.00       0.000     0.000       0.0\n"
       "\n  TTFT / prefill: 0.000 ms   peak RSS: 0.0 MiB   read: 1.0 MiB @ 0.00 GiB/s\n"},
  };
  for (const auto& c : cases) {
    // Runs before each fill, otherwise rows and prefill time of the previous case would show up in
    // this table.
    reset();
    c.fill();
    EXPECT_EQ(report_text(), c.text) << c.label;
  }
  reset();
}

TEST(StreamMetrics, ResidentSetOfTheProcess) {
  const uint64_t rss = process_rss_bytes();
  // Deliberately wide bounds, 1 MiB to 64 GiB; the lower one also catches the 0 that stands for an
  // unreadable value.
  EXPECT_GT(rss, 1u << 20);
  EXPECT_LT(rss, 64ull << 30);
}

}  // namespace
}  // namespace quon::wsm
