// Agent turn keys over the stream-abort registry: which stream tasks an abort cancels.
#include "vesk/agent/abort.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "vesk/provider/stream_abort.h"

namespace vesk::provider {
namespace {

// A stream task that waits until aborted, counting how many ended.
struct Waiters {
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
  // Returns once the task runs (a task aborted before it begins never runs at all).
  void start() {
    int before = started;
    stream_abort::spawn([this](std::stop_token stop) {
      ++started;
      while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ++ended;
    });
    while (started == before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  bool wait_for(int n) {
    for (int i = 0; i < 1000 && ended < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return ended >= n;
  }
};

TEST(StreamAbort, GlobalListAndTurnKeys) {
  stream_abort::abort();  // nothing running: no effect
  Waiters w;
  w.start();
  w.start();
  stream_abort::abort();
  ASSERT_TRUE(w.wait_for(2));

  // Filed under a turn key: the key's abort cancels it, and the global list still holds it.
  agent::abort::begin_turn("job-1");
  w.start();
  agent::abort::end_turn();
  w.start();  // after end_turn: global list only
  agent::abort::abort("job-1");
  ASSERT_TRUE(w.wait_for(3));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(w.ended, 3);
  agent::abort::abort("job-1");    // already removed: nothing
  agent::abort::abort("unknown");  // unknown: nothing
  EXPECT_EQ(w.ended, 3);
  stream_abort::abort();
  ASSERT_TRUE(w.wait_for(4));

  // begin_turn empties the key's list without cancelling.
  agent::abort::begin_turn("job-2");
  w.start();
  agent::abort::begin_turn("job-2");
  agent::abort::end_turn();
  agent::abort::abort("job-2");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(w.ended, 4);
  stream_abort::abort();
  ASSERT_TRUE(w.wait_for(5));
}

}  // namespace
}  // namespace vesk::provider
