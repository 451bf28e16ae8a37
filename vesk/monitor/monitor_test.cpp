// Monitors: ids from 1, their records, the tail of long output, and the completion queue.
#include "vesk/monitor/monitor.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "testkit/scoped_env.h"
#include "testkit/temp_home.h"
#include "vesk/log/testing.h"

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

const auto alive = log::testing::pgrep_finds;

std::vector<nlohmann::json> lines_of(const std::filesystem::path& p) {
  std::istringstream in(testkit::read_file(p));
  std::vector<nlohmann::json> out;
  for (std::string l; std::getline(in, l);) out.push_back(nlohmann::json::parse(l));
  return out;
}

std::uint64_t peak_rss_kb() {
  std::ifstream in("/proc/self/status");
  for (std::string l; std::getline(in, l);) {
    if (l.starts_with("VmHWM:")) return std::stoull(l.substr(6));
  }
  return 0;
}

TEST(MonitorLog, StartDoneAndCancelLinesGoThroughTheSink) {
  testkit::TempHome home;
  (void)task::drain_completed();
  auto sink = log::EventSink::open("mon");
  ASSERT_TRUE(sink);
  MonitorRegistry reg;
  reg.log(log::LogEvent{log::LogEvent::Done{}});  // no sink yet: dropped
  reg.set_sink(*sink);
  const auto id = reg.start("long", "head -c 3000 /dev/zero | tr '\\0' a", home.path());
  ASSERT_EQ(wait_for(1).size(), 1u);
  const std::string marker = log::testing::unique_marker("moncancel");
  const auto slow = reg.start("slow", "(exec -a " + marker + " sleep 300) & wait", home.path());
  for (int i = 0; i < 400 && !alive(marker); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_TRUE(alive(marker));
  ASSERT_TRUE(reg.cancel(slow));
  // The grandchild goes with the group.
  for (int i = 0; i < 400 && alive(marker); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_FALSE(alive(marker));
  reg.set_sink(nullptr);
  (void)reg.cancel(slow);

  const auto lines = lines_of((*sink)->path());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0]["kind"], "monitor_start");
  EXPECT_EQ(lines[0]["id"], id);
  EXPECT_EQ(lines[0]["label"], "long");
  EXPECT_EQ(lines[1]["kind"], "monitor_done");
  EXPECT_EQ(lines[1]["bytes"], 2059);
  EXPECT_EQ(lines[1]["code"], 0);
  EXPECT_EQ(lines[2]["kind"], "monitor_start");
  EXPECT_EQ(lines[3],
            (nlohmann::json{
                {"id", slow}, {"kind", "monitor_cancel"}, {"seq", 4}, {"ts", lines[3]["ts"]}}));
  EXPECT_TRUE(task::drain_completed().empty());
}

TEST(MonitorMemory, EndlessOutputKeepsOnlyTheTail) {
  testkit::TempHome home;
  (void)task::drain_completed();
  MonitorRegistry reg;
  const auto before = peak_rss_kb();
  reg.start("yes", "yes | head -c 300000000; printf end", home.path());
  auto done = wait_for(1);
  for (int i = 0; i < 40 && done.empty(); ++i) done = wait_for(1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].output.size(), 2059u);
  EXPECT_TRUE(done[0].output.ends_with("y\nend"));
  EXPECT_LT(peak_rss_kb() - before, 100u * 1024) << "kB";
}

TEST(MonitorRegistryDrop, AbortsItsTasks) {
  testkit::TempHome home;
  const std::string marker = log::testing::unique_marker("mondrop");
  {
    MonitorRegistry reg;
    reg.start("slow", "(exec -a " + marker + " sleep 300) & wait", home.path());
    for (int i = 0; i < 400 && !alive(marker); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(alive(marker));
  }
  for (int i = 0; i < 400 && alive(marker); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_FALSE(alive(marker));
}

}  // namespace
}  // namespace vesk::monitor
