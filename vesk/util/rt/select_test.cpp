// Select over channels, tasks, stop tokens and deadlines; timers.
#include "vesk/util/rt/select.h"

#include <gtest/gtest.h>

#include <thread>

#include "vesk/util/rt/timer.h"

namespace vesk::rt {
namespace {

using namespace std::chrono_literals;

TEST(RtSelect, ReportsTheLowestReadySourceWithoutConsuming) {
  auto [tx1, rx1] = channel<int>(1);
  auto [tx2, rx2] = channel<int>(1);
  Select sel;
  EXPECT_EQ(sel.add(rx1), 0u);
  EXPECT_EQ(sel.add(rx2), 1u);
  EXPECT_EQ(sel.poll(), std::nullopt);
  // Only the second channel has a value, so index 1 is reported although index 0 comes first.
  ASSERT_TRUE(tx2.send(2));
  EXPECT_EQ(sel.wait(), 1u);
  // Now both are ready, and the lower index wins even though its value arrived later.
  ASSERT_TRUE(tx1.send(1));
  EXPECT_EQ(sel.wait(), 0u);
  EXPECT_EQ(rx1.try_recv().value(), 1);
  // The second channel's value is still queued, because the earlier wait that reported it took
  // nothing.
  EXPECT_EQ(sel.wait(), 1u);
  EXPECT_EQ(rx2.try_recv().value(), 2);
  // A closed channel is ready: the loop must see the end.
  tx1 = Sender<int>();
  // Replacing the only sender closed the first channel, and the second is empty by now, so index 0
  // is the answer.
  EXPECT_EQ(sel.wait_for(1s), 0u);
  EXPECT_EQ(rx1.try_recv().error(), RecvError::Closed);
}

TEST(RtSelect, WakesForEachKindOfSource) {
  auto [tx, rx] = channel<int>(1);
  std::stop_source stop;
  // Sleeps far longer than any wait below, so the task finishes in this test only through abort().
  auto task = spawn([](std::stop_token st) { sleep_for(30s, st); });
  Select sel;
  const auto i_rx = sel.add(rx);
  const auto i_stop = sel.add(stop.get_token());
  const auto i_task = sel.add(task);
  // A deadline of max() is never due, so this source takes part without ever being reported.
  const auto i_timer = sel.add_deadline(Clock::time_point::max());

  // The delay gives the main thread time to block, so the wake-up comes through the signal and not
  // the first scan.
  std::jthread sender([&] {
    std::this_thread::sleep_for(20ms);
    (void)tx.send(1);
  });
  EXPECT_EQ(sel.wait_for(5s), i_rx);
  // Empties the channel. Otherwise index 0 would stay ready and hide the stop token in the next
  // wait.
  rx.try_recv();

  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  EXPECT_EQ(sel.wait_for(5s), i_stop);

  // A requested stop stays requested, so the first Select would go on reporting i_stop ahead of
  // the task. The new one leaves the token out.
  Select sel2;
  sel2.add(rx);
  const auto j_task = sel2.add(task);
  const auto j_timer = sel2.add_timeout(40ms);
  const auto t0 = Clock::now();
  EXPECT_EQ(sel2.wait(), j_timer);
  EXPECT_GE(Clock::now() - t0, 40ms);
  // A deadline that has passed stays ready, so it is moved out of reach to let the task be the one
  // that ends the next wait.
  sel2.set_deadline(j_timer, Clock::time_point::max());
  task.abort();
  EXPECT_EQ(sel2.wait_for(5s), j_task);
  (void)i_task;
  (void)i_timer;
}

TEST(RtSelect, WaitForTimesOut) {
  // The sender has to live to the end of the test, since a closed channel would count as ready.
  auto [tx, rx] = channel<int>(1);
  Select sel;
  sel.add(rx);
  const auto t0 = Clock::now();
  EXPECT_EQ(sel.wait_for(50ms), std::nullopt);
  EXPECT_GE(Clock::now() - t0, 50ms);
  (void)tx;
}

TEST(RtTimer, SleepEndsOnStop) {
  // The default token can never be stopped, so the sleep runs its full length and returns true.
  EXPECT_TRUE(sleep_for(10ms));
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  const auto t0 = Clock::now();
  EXPECT_FALSE(sleep_for(30s, stop.get_token()));
  EXPECT_LT(Clock::now() - t0, 2s);
  // The stop was requested before this sleep began, so the result is false however short the sleep
  // is.
  EXPECT_FALSE(sleep_for(1ms, stop.get_token()));
}

TEST(RtTimer, IntervalSkipsMissedTicks) {
  Interval iv(20ms);
  const auto first = iv.next();
  ASSERT_TRUE(iv.tick());
  EXPECT_GE(Clock::now(), first);
  // The next tick is counted from the previous due time, not from the moment tick() returned.
  EXPECT_EQ(iv.next(), first + 20ms);
  std::this_thread::sleep_for(75ms);  // miss about three ticks
  // If 75 ms have passed since first, next_ goes from first + 20 to first + 40, is found two
  // periods short, and lands on first + 80.
  iv.advance();
  EXPECT_GT(iv.next(), Clock::now());
  EXPECT_LE(iv.next(), Clock::now() + 20ms);
}

}  // namespace
}  // namespace vesk::rt
