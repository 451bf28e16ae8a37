// Task and blocking pools: results, abort of blocked tasks, detach, growth, shutdown, and the
// fatal build path.
#include "vesk/util/rt/runtime.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <vector>

#include "vesk/util/rt/channel.h"
#include "vesk/util/rt/timer.h"

namespace vesk::rt {
namespace {

using namespace std::chrono_literals;

// Gives each test a runtime of its own; when the test's pointer goes, the destructor fires the
// stop tokens and joins that runtime's threads.
std::unique_ptr<Runtime> make(RuntimeOptions o = {}) {
  auto rt = Runtime::build(o);
  EXPECT_TRUE(rt);
  return std::move(*rt);
}

TEST(RtRuntime, TasksReturnValuesOnBothPools) {
  auto rt = make();
  auto a = rt->spawn([] { return 6 * 7; });
  auto b = rt->spawn_blocking([](std::stop_token) { return std::string("disk"); });
  std::atomic<int> side{0};
  auto c = rt->spawn([&] { side = 1; });
  EXPECT_EQ(a.join().value(), 42);
  EXPECT_EQ(b.join().value(), "disk");
  EXPECT_TRUE(c.join().has_value());
  EXPECT_EQ(side, 1);
  // join() moves the value out but leaves the finished flag set, so the handle still reports a
  // finished task.
  EXPECT_TRUE(a.is_finished());
  // A second join has nothing left to give.
  EXPECT_FALSE(a.join().has_value());
}

TEST(RtRuntime, ThrowingTaskJoinsAsPanicked) {
  auto rt = make();
  // The explicit int return type is needed: a body that only throws would deduce void.
  auto t = rt->spawn([]() -> int { throw std::runtime_error("boom"); });
  auto r = t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, JoinError::Kind::Panicked);
  EXPECT_EQ(r.error().message, "task panicked: boom");
  // The pool survives a throwing task.
  EXPECT_EQ(rt->spawn([] { return 1; }).join().value(), 1);
}

// A task blocked in an rt wait ends promptly on abort, whatever it was waiting for.
TEST(RtRuntime, AbortEndsBlockedTasksPromptly) {
  auto rt = make();
  auto [tx, rx] = channel<int>(1);
  auto in_recv = rt->spawn([rx = std::move(rx)](std::stop_token st) mutable {
    return rx.recv_for(30s, st).error() == RecvError::Stopped;
  });
  auto in_sleep = rt->spawn([](std::stop_token st) { return sleep_for(30s, st); });
  auto in_blocking = rt->spawn_blocking([](std::stop_token st) { return sleep_for(30s, st); });
  // A task aborted before it began would also join as cancelled, so without this pause the test
  // could pass without waking any wait.
  std::this_thread::sleep_for(50ms);  // let them block
  EXPECT_FALSE(in_recv.is_finished());

  const auto t0 = Clock::now();
  in_recv.abort();
  in_sleep.abort_handle().abort();
  in_blocking.abort();
  EXPECT_TRUE(in_recv.wait_for(2s));
  EXPECT_TRUE(in_sleep.wait_for(2s));
  EXPECT_TRUE(in_blocking.wait_for(2s));
  EXPECT_LT(Clock::now() - t0, 500ms);
  // The three bodies all return bool, so their handles share one type. Each value is dropped,
  // because finish() replaces it with the Cancelled error once a stop was requested.
  for (auto* t : {&in_recv, &in_sleep, &in_blocking}) {
    auto r = t->join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_cancelled());
    EXPECT_EQ(r.error().message, "task was cancelled");
  }
  (void)tx;
}

TEST(RtRuntime, TaskAbortedBeforeItStartsNeverRuns) {
  // With one thread allowed, the first job holds the only worker and the second stays queued. The
  // abort must come before the send at the gate, so that run() sees the stop request before it
  // calls the function.
  auto rt = make({.max_task_threads = 1});
  auto [gate_tx, gate_rx] = channel<int>(1);
  auto busy = rt->spawn([rx = std::move(gate_rx)]() mutable { (void)rx.recv(); });
  std::atomic<bool> ran{false};
  auto queued = rt->spawn([&] { ran = true; });
  queued.abort();
  ASSERT_TRUE(gate_tx.send(1));
  EXPECT_TRUE(queued.join().error().is_cancelled());
  EXPECT_FALSE(ran);
  EXPECT_TRUE(busy.join());
}

TEST(RtRuntime, DroppedHandleDetachesTheTask) {
  auto rt = make();
  auto [tx, rx] = channel<int>(1);
  {
    auto h = rt->spawn([tx = std::move(tx)]() mutable {
      std::this_thread::sleep_for(20ms);
      (void)tx.send(7);
    });
  }
  EXPECT_EQ(rx.recv_for(5s).value(), 7);
}

// Tasks block on each other through channels; a fixed pool smaller than the chain would hang.
TEST(RtRuntime, ChainOfBlockedTasksMakesProgress) {
  // Each task holds a thread while it waits for its predecessor, and nothing moves until the first
  // send. Every link adds one, so 0 sent in comes out as 64.
  auto rt = make();
  constexpr int kChain = 64;
  auto [first_tx, rx] = channel<int>(1);
  std::vector<TaskHandle<void>> tasks;
  for (int i = 0; i < kChain; ++i) {
    auto [tx, next_rx] = channel<int>(1);
    tasks.push_back(rt->spawn([rx = std::move(rx), tx = std::move(tx)]() mutable {
      if (auto v = rx.recv()) (void)tx.send(*v + 1);
    }));
    rx = std::move(next_rx);
  }
  ASSERT_TRUE(first_tx.send(0));
  EXPECT_EQ(rx.recv_for(10s).value(), kChain);
}

TEST(RtRuntime, IdleThreadsLeaveAndThePoolGrowsAgain) {
  auto rt = make({.keep_alive = 10ms});
  for (int round = 0; round < 3; ++round) {
    std::vector<TaskHandle<int>> batch;
    for (int i = 0; i < 8; ++i) {
      batch.push_back(rt->spawn([i] {
        std::this_thread::sleep_for(5ms);
        return i;
      }));
    }
    for (int i = 0; i < 8; ++i) EXPECT_EQ(batch[i].join().value(), i);
    // Four times the 10 ms keep-alive, so the next round finds no idle thread and submit() has to
    // start new ones, joining the exited ones as it goes.
    std::this_thread::sleep_for(40ms);  // every thread idles out
  }
}

TEST(RtRuntime, ShutdownStopsRunningAndLaterTasks) {
  auto rt = make();
  auto waiting = rt->spawn([](std::stop_token st) { return sleep_for(30s, st); });
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(rt->shutdown(2s));
  EXPECT_TRUE(waiting.join().error().is_cancelled());
  // The pool still accepts jobs after shutdown(). The stop callback fires at once on an already
  // stopped token, so the task is cancelled before its function is called.
  EXPECT_TRUE(rt->spawn([] { return 1; }).join().error().is_cancelled());
}

TEST(RtRuntime, DestructorStopsTasks) {
  auto rt = make();
  std::atomic<bool> stopped{false};
  // The flag is captured by reference, which is sound because reset() joins the workers before the
  // flag is read or destroyed.
  rt->spawn([&](std::stop_token st) { stopped = !sleep_for(30s, st); }).detach();
  std::this_thread::sleep_for(20ms);
  const auto t0 = Clock::now();
  rt.reset();
  EXPECT_TRUE(stopped);
  EXPECT_LT(Clock::now() - t0, 2s);
}

TEST(RtRuntime, BuildFailureIsAnErrorOrFatal) {
  auto bad = Runtime::build({.max_task_threads = 0});
  EXPECT_FALSE(bad);
  // The threadsafe style runs the death test in a freshly executed process rather than a bare
  // fork, which matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)build_runtime_or_die({.max_blocking_threads = 0}),
               "^Failed building the Runtime\n$");
}

TEST(RtRuntime, ProcessWideRuntimeAndSigpipe) {
  EXPECT_EQ(&runtime(), &init_runtime());
  EXPECT_EQ(spawn([] { return 3; }).join().value(), 3);
  EXPECT_EQ(spawn_blocking([] { return 4; }).join().value(), 4);

  // Must precede the write below, since the default action of SIGPIPE would end the test process.
  // The second call shows that repeating it does no harm.
  ignore_sigpipe();
  ignore_sigpipe();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  // The process survives a write to a pipe nobody reads; the write reports EPIPE.
  EXPECT_EQ(write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  close(fds[1]);
}

}  // namespace
}  // namespace vesk::rt
