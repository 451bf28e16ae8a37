// Monitors: ids from 1, their records, the tail of long output, and the completion queue.
#include "vesk/monitor/monitor.h"

#include <gtest/gtest.h>

#include <thread>

#include "testkit/scoped_env.h"
#include "testkit/temp_home.h"

namespace vesk::monitor {
namespace {

std::vector<MonitorComplete> wait_for(std::size_t n) {
  std::vector<MonitorComplete> all;
  for (int i = 0; i < 200 && all.size() < n; ++i) {
    auto more = task::drain_completed();
    all.insert(all.end(), more.begin(), more.end());
    if (all.size() < n) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return all;
}

TEST(Monitor, RunsRecordsAndQueues) {
  testkit::TempHome home;
  (void)task::drain_completed();
  MonitorRegistry reg;
  const auto a = reg.start("three", "exit 3", home.path());
  const auto b = reg.start("both", "echo one && echo two >&2", home.path());
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 2u);
  auto done = wait_for(2);
  ASSERT_EQ(done.size(), 2u);
  std::sort(done.begin(), done.end(), [](auto& x, auto& y) { return x.id < y.id; });
  EXPECT_EQ(done[0].code, 3);
  EXPECT_EQ(done[0].output, "");
  EXPECT_EQ(done[0].label, "three");
  EXPECT_EQ(done[1].output, "one\n\ntwo\n");
  EXPECT_EQ(done[1].command, "echo one && echo two >&2");
  for (const auto& r : reg.list()) {
    EXPECT_EQ(r.status.value, (MonitorStatus{MonitorStatus::Done{r.id == a ? 3 : 0}}.value));
    EXPECT_GT(r.started_at, 0u);
  }
}

TEST(Monitor, LongOutputKeepsItsTailAndFailedStartsReport) {
  testkit::TempHome home;
  (void)task::drain_completed();
  MonitorRegistry reg;
  reg.start("long", "head -c 2990 /dev/zero | tr '\\0' a && printf 'bcdefghijk'", home.path());
  auto done = wait_for(1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].output, "… (tail)\n" + std::string(2038, 'a') + "bcdefghijk");
  EXPECT_EQ(done[0].output.size(), 2059u);
  EXPECT_EQ(task::completion_output("", "only-err"), "only-err");

  testkit::ScopedEnv shell("VESK_BASH", "/nonexistent/shell");
  reg.start("nope", "true", home.path());
  done = wait_for(1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].code, -1);
  EXPECT_TRUE(done[0].output.starts_with("failed to spawn process: ")) << done[0].output;
}

// Cancelling kills a running monitor and keeps it cancelled; an unknown or finished one is not
// touched.
TEST(Monitor, CancelStopsARunningMonitorOnce) {
  testkit::TempHome home;
  (void)task::drain_completed();
  MonitorRegistry reg;
  const auto slow = reg.start("slow", "sleep 30", home.path());
  const auto quick = reg.start("quick", "exit 0", home.path());
  (void)wait_for(1);
  EXPECT_EQ(reg.running_count(), 1u);
  EXPECT_FALSE(reg.cancel(quick));
  EXPECT_FALSE(reg.cancel(99));
  EXPECT_TRUE(reg.cancel(slow));
  EXPECT_FALSE(reg.cancel(slow));
  EXPECT_EQ(reg.running_count(), 0u);
  for (const auto& r : reg.list()) {
    if (r.id == slow) {
      EXPECT_TRUE(std::holds_alternative<MonitorStatus::Cancelled>(r.status.value));
    }
  }
}

}  // namespace
}  // namespace vesk::monitor
