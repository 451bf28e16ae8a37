// Channels: bounds, close and drop in both directions, time-limited receive, cancellation.
#include "vesk/util/rt/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace vesk::rt {
namespace {

using namespace std::chrono_literals;

// The tests run the two halves of a channel against each other, mostly with a helper thread that
// blocks, or that sleeps briefly and then acts while the main thread blocks. Results are checked
// by value and by error kind, and several waits also by elapsed time. A channel stays open for its
// receiver while any copy of the sender lives, so tests that wait for it to close must first give
// up or move the original sender.
TEST(RtChannel, BoundedSendWaitsForRoom) {
  auto [tx, rx] = channel<int>(2);
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx.send(2));
  EXPECT_EQ(tx.try_send(3).error().kind, SendError<int>::Kind::Full);
  EXPECT_EQ(tx.try_send(3).error().value, 3);

  std::atomic<bool> sent{false};
  // The capture copies the sender, and the lambda is mutable because send is not const.
  std::jthread producer([&, tx = tx]() mutable {
    EXPECT_TRUE(tx.send(3));
    sent = true;
  });
  // Gives the producer time to start and block on the full queue.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent);
  // Taking one value frees a slot and wakes the producer. Joining it before reading the flag
  // ensures that the send has finished.
  EXPECT_EQ(rx.recv(), 1);
  producer.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), 3);
}

TEST(RtChannel, UnboundedNeverWaits) {
  auto [tx, rx] = unbounded_channel<int>();
  // try_send reports Full instead of waiting, so a bound anywhere below 100000 would fail here.
  for (int i = 0; i < 100000; ++i) ASSERT_TRUE(tx.try_send(i));
  EXPECT_EQ(rx.size(), 100000u);
}

TEST(RtChannel, ManyProducersDeliverEverythingThenClose) {
  auto [tx, rx] = channel<int>(8);
  constexpr int kThreads = 4, kEach = 2000;
  {
    std::vector<std::jthread> producers;
    for (int t = 0; t < kThreads; ++t) {
      producers.emplace_back([t, tx = tx]() mutable {
        // Each thread sends its own range, thread 1 for instance 2000 to 3999, so no value repeats
        // and the seen flags expose a duplicate.
        for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send(t * kEach + i));
      });
    }
    // With the original still alive, the receive loop below would wait forever after the last
    // value.
    tx = Sender<int>();  // only the producers' copies keep it open now
    std::vector<bool> seen(kThreads * kEach, false);
    int count = 0;
    while (auto v = rx.recv()) {
      ASSERT_FALSE(seen[*v]);
      seen[*v] = true;
      ++count;
    }
    EXPECT_EQ(count, kThreads * kEach);
  }
  EXPECT_EQ(rx.try_recv().error(), RecvError::Closed);
}

TEST(RtChannel, CloseRefusesSendsButDrainsQueued) {
  auto [tx, rx] = channel<std::string>(4);
  ASSERT_TRUE(tx.send("a"));
  ASSERT_TRUE(tx.send("b"));
  // Unlike dropping the receiver, close() leaves the queue in place, so "a" and "b" can still be
  // read.
  rx.close();
  EXPECT_TRUE(tx.is_closed());
  auto refused = tx.send("c");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, SendError<std::string>::Kind::Closed);
  EXPECT_EQ(refused.error().value, "c");
  EXPECT_EQ(rx.recv_for(1s).value(), "a");
  EXPECT_EQ(rx.recv(), "b");
  // Closed and drained: an immediate Closed, never a wait for the time-out.
  const auto t0 = Clock::now();
  EXPECT_EQ(rx.recv_for(5s).error(), RecvError::Closed);
  EXPECT_LT(Clock::now() - t0, 1s);
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(RtChannel, RecvForTellsTimeoutFromClosed) {
  auto [tx, rx] = channel<int>(1);
  auto t0 = Clock::now();
  EXPECT_EQ(rx.recv_for(60ms).error(), RecvError::Timeout);
  EXPECT_GE(Clock::now() - t0, 60ms);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);

  // Moving leaves the sender count unchanged, so the thread now holds the only sender, and
  // replacing it takes the count to zero and wakes the receiver.
  std::jthread later([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(30ms);
    tx = Sender<int>();  // the last sender goes away
  });
  t0 = Clock::now();
  EXPECT_EQ(rx.recv_for(10s).error(), RecvError::Closed);
  EXPECT_LT(Clock::now() - t0, 5s);
}

TEST(RtChannel, DroppedReceiverFailsWaitingAndLaterSenders) {
  // A move-only type shows that values pass through the queue, and back out of a failed send,
  // without being copied.
  auto [tx, rx] = channel<std::unique_ptr<int>>(1);
  ASSERT_TRUE(tx.send(std::make_unique<int>(1)));
  // The single slot is taken, so this send blocks until the receiver goes away.
  std::jthread blocked([tx = tx]() mutable {
    auto r = tx.send(std::make_unique<int>(2));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, SendError<std::unique_ptr<int>>::Kind::Closed);
    EXPECT_EQ(*r.error().value, 2);
  });
  std::this_thread::sleep_for(30ms);
  { auto gone = std::move(rx); }
  blocked.join();
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.try_send(std::make_unique<int>(3)));
}

TEST(RtChannel, StopTokenEndsBlockedCallsPromptly) {
  auto [tx, rx] = channel<int>(1);
  ASSERT_TRUE(tx.send(1));
  std::stop_source stop;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(30ms);
    stop.request_stop();
  });
  auto t0 = Clock::now();
  // The queue is still full when the token fires, which is how send tells Stopped from success.
  auto r = tx.send(2, stop.get_token());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SendError<int>::Kind::Stopped);
  EXPECT_LT(Clock::now() - t0, 2s);
  // The refused 2 was not queued, so this empties the channel. The sender is still alive, so the
  // receives below end as Stopped, not Closed.
  EXPECT_EQ(rx.recv(), 1);
  // An already-stopped token ends a receive on an empty channel at once.
  EXPECT_EQ(rx.recv_for(10s, stop.get_token()).error(), RecvError::Stopped);
  // recv returns the same empty result for a stop as for a closed channel; recv_for tells them
  // apart.
  EXPECT_EQ(rx.recv(stop.get_token()), std::nullopt);
}

}  // namespace
}  // namespace vesk::rt
