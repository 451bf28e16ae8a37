// The queue between a stream's producer and its socket writer: bytes arrive in order, the
// producer never waits on a writer stuck in a write, and a queue full for the stall time ends
// the stream for both sides.
#include "win-tarvo-server/reply/event_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "win-tarvo-server/foundation/shutdown.h"

namespace quon {
namespace {

using namespace std::chrono_literals;

// A client socket: writes append, or block until released while `stuck` is set.
struct SocketSink {
  SocketSink() {
    sink.write = [this](const char* data, size_t size) {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [this] { return !stuck; });
      out.append(data, size);
      return !broken;
    };
    sink.is_writable = [this] { return !broken; };
    sink.done = [this] { ++done; };
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mu);
      stuck = false;
    }
    cv.notify_all();
  }

  httplib::DataSink sink;
  std::mutex mu;
  std::condition_variable cv;
  bool stuck = false;
  std::atomic<bool> broken{false};
  std::string out;
  std::atomic<int> done{0};
};

EventQueue::Limits small(std::chrono::milliseconds stall = 200ms) {
  EventQueue::Limits l;
  l.capacity = 64;
  l.stall = stall;
  l.probe = 5ms;
  return l;
}

TEST(EventQueue, WritesEverythingInOrderThenDone) {
  EventQueue queue(small());
  SocketSink socket;
  auto writer = std::async(std::launch::async, [&] { return queue.drain(socket.sink); });
  httplib::DataSink producer;
  queue.bind_producer(producer);
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(producer.write(std::to_string(i).c_str(), std::to_string(i).size()));
  }
  producer.done();
  EXPECT_TRUE(writer.get());
  std::string want;
  for (int i = 0; i < 100; ++i) want += std::to_string(i);
  EXPECT_EQ(socket.out, want);
  EXPECT_EQ(socket.done, 1);
  // Nothing is taken once the stream is closed.
  EXPECT_FALSE(queue.push("late"));
}

TEST(EventQueue, ProducerNeverWaitsOnAStuckWriterAndAStalledQueueEndsTheStream) {
  // The stall time leaves room for a loaded machine's scheduling pauses between the checks.
  EventQueue queue(small(1s));
  SocketSink socket;
  socket.stuck = true;
  auto writer = std::async(std::launch::async, [&] { return queue.drain(socket.sink); });
  const std::string event(40, 'e');
  const auto start = EventQueue::Clock::now();
  // The writer takes the first event and hangs in its write; the rest pile up past the
  // capacity, each push returning at once.
  ASSERT_TRUE(queue.push(event));
  while (queue.has_room()) ASSERT_TRUE(queue.push(event));
  EXPECT_LT(EventQueue::Clock::now() - start, 500ms);
  EXPECT_TRUE(queue.open());
  while (queue.open()) {
    ASSERT_LT(EventQueue::Clock::now() - start, 10s) << "the stall was never noticed";
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GE(EventQueue::Clock::now() - start, 1s);
  EXPECT_TRUE(queue.stalled());
  EXPECT_FALSE(queue.push(event));
  socket.release();
  // The writer gives up after its write: no done, so the client sees the stream cut off.
  EXPECT_FALSE(writer.get());
  EXPECT_EQ(socket.done, 0);
  EXPECT_FALSE(socket.out.empty());
  EXPECT_EQ(socket.out.size() % event.size(), 0u);
}

TEST(EventQueue, AWriterThatKeepsUpNeverStalls) {
  // The stall time is far above any pause of a loaded machine's scheduler.
  EventQueue queue(small(2s));
  SocketSink socket;
  auto writer = std::async(std::launch::async, [&] { return queue.drain(socket.sink); });
  const std::string event(40, 'e');
  const auto until = EventQueue::Clock::now() + 300ms;
  size_t sent = 0;
  while (EventQueue::Clock::now() < until) {
    if (!queue.has_room()) {
      std::this_thread::yield();
      continue;
    }
    ASSERT_TRUE(queue.push(event));
    ASSERT_TRUE(queue.open());
    ++sent;
  }
  queue.close();
  EXPECT_TRUE(writer.get());
  EXPECT_EQ(socket.out.size(), sent * event.size());
}

TEST(EventQueue, ClientThatLeavesIsSeenByTheProducer) {
  struct Case {
    const char* name;
    bool write_fails;  // else the idle probe finds the client gone
  } cases[] = {{"failed write", true}, {"idle probe", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventQueue queue(small());
    SocketSink socket;
    socket.broken = true;
    auto writer = std::async(std::launch::async, [&] { return queue.drain(socket.sink); });
    if (c.write_fails) queue.push("x");
    EXPECT_FALSE(writer.get());
    EXPECT_FALSE(queue.open());
    EXPECT_FALSE(queue.push("y"));
    EXPECT_EQ(socket.done, 0);
  }
}

TEST(EventQueue, FailedCloseWritesWhatCameThenReportsFailure) {
  EventQueue queue(small());
  SocketSink socket;
  queue.push("content");
  queue.push("error");
  queue.close(true);
  EXPECT_FALSE(queue.drain(socket.sink));
  EXPECT_EQ(socket.out, "contenterror");
  EXPECT_EQ(socket.done, 1);
}

// The process's end reaches a stream the producer is still writing: what was queued goes out,
// then the farewell, and the body ends; the producer is told the stream is over, and the open
// stream is no longer counted. Run in a child, since the process-wide flag is never cleared.
TEST(EventQueueDeathTest, TheProcessEndWritesWhatCameThenTheFarewellAndEndsTheBody) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        EventQueue queue(small());
        queue.set_farewell("bye");
        SocketSink socket;
        httplib::DataSink producer;
        queue.bind_producer(producer);
        producer.write("ab", 2);
        auto writer = std::async(std::launch::async, [&] { return queue.drain(socket.sink); });
        const bool counted = [] {
          for (int i = 0; i < 400 && open_streams() != 1; ++i) std::this_thread::sleep_for(5ms);
          return open_streams() == 1;
        }();
        producer.write("c", 1);
        request_shutdown();
        const bool ended = writer.wait_for(5s) == std::future_status::ready && writer.get();
        const bool told = !producer.is_writable() && !producer.write("d", 1);
        std::fprintf(stderr, "out=%s done=%d counted=%d ended=%d told=%d open=%d\n",
                     socket.out.c_str(), socket.done.load(), counted, ended, told, open_streams());
        std::exit(socket.out == "abcbye" && socket.done == 1 && counted && ended && told &&
                          open_streams() == 0
                      ? 0
                      : 1);
      },
      ::testing::ExitedWithCode(0), "out=abcbye done=1 counted=1 ended=1 told=1 open=0");
}

}  // namespace
}  // namespace quon
