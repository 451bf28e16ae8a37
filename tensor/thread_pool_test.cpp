// The pool under the conditions kernels meet: back-to-back sections of changing size, sections
// after the workers went to sleep, a chunk that stalls while the others are taken over, and
// sections started from two threads at once.
#include "tensor/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tensor {
namespace {

using Chunks = std::set<std::pair<size_t, size_t>>;

// Boundaries the documented static split gives.
Chunks expected_chunks(size_t n, size_t grain, size_t threads) {
  // Rounds up, so a remainder smaller than the grain still counts: 64 items with grain 3 ask for
  // 22 chunks, which the thread count then caps.
  size_t chunks = std::min(threads, (n + grain - 1) / grain);
  Chunks c;
  if (chunks <= 1) {
    c.emplace(0, n);
    return c;
  }
  // The same integer formula as the pool's run_chunk. Neighbours share a boundary, so there are no
  // gaps or overlaps: 1000 items in 5 chunks give 0-200, 200-400 and so on.
  for (size_t i = 0; i < chunks; ++i) c.emplace(n * i / chunks, n * (i + 1) / chunks);
  return c;
}

class ThreadPoolTest : public ::testing::Test {
 protected:
  // The pool is shared by the whole process, so a count set by one test would carry over into the
  // next.
  void TearDown() override { detail::set_thread_count(0); }
};

TEST_F(ThreadPoolTest, BackToBackSectionsOfChangingSizeRunEveryChunkOnce) {
  detail::set_thread_count(6);
  std::vector<std::atomic<int>> hits(64);
  for (int round = 0; round < 3000; ++round) {
    // 7 and 64 have no common factor, so n takes every value from 1 to 64 in each 64 rounds. The
    // chunk count jumps too: rounds 0, 1 and 2 give n = 1, 8, 15 with grains 1, 2, 3, hence 1
    // (inline), 4 and 5 chunks.
    const size_t n = 1 + static_cast<size_t>(round * 7 % 64);
    for (size_t i = 0; i < n; ++i) hits[i] = 0;
    parallel_for(n, 1 + round % 3, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) hits[i].fetch_add(1);
    });
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i], 1) << "round " << round << " i " << i;
  }
}

TEST_F(ThreadPoolTest, SectionsAfterAnIdlePauseWakeTheWorkers) {
  detail::set_thread_count(5);
  // Idle workers poll for about 1 ms before they sleep on the futex, so 0 finds them still
  // polling, while 3 and 12 leave time to fall asleep.
  for (int pause_ms : {0, 3, 12}) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    std::mutex mu;
    Chunks got;
    parallel_for(1000, 1, [&](size_t b, size_t e) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      std::lock_guard lk(mu);
      got.emplace(b, e);
    });
    EXPECT_EQ(got, expected_chunks(1000, 1, 5)) << pause_ms;
  }
}

TEST_F(ThreadPoolTest, AStalledChunkKeepsItsBoundsWhileOthersAreTakenOver) {
  detail::set_thread_count(4);
  std::mutex mu;
  Chunks got;
  parallel_for(400, 1, [&](size_t b, size_t e) {
    // The chunk starting at 0 is the one the caller runs itself, so here the caller stalls and the
    // workers have to finish the other three.
    if (b == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard lk(mu);
    got.emplace(b, e);
  });
  EXPECT_EQ(got, expected_chunks(400, 1, 4));
}

TEST_F(ThreadPoolTest, FirstErrorOfAnyChunkReachesTheCallerAndThePoolGoesOn) {
  detail::set_thread_count(4);
  // With 4 items on 4 threads, chunk c starts at c. Chunk 0 fails on the caller; 1 and 3 fail in
  // chunks handed out through slots.
  for (size_t bad : {0u, 1u, 3u}) {
    std::atomic<int> ran{0};
    try {
      parallel_for(4, 1, [&](size_t b, size_t) {
        ran++;
        if (b == bad) throw std::runtime_error("chunk " + std::to_string(b));
      });
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "chunk " + std::to_string(bad));
    }
    EXPECT_EQ(ran, 4);  // the other chunks still ran
  }
  std::atomic<int> n{0};
  parallel_for(100, 1, [&](size_t b, size_t e) { n += static_cast<int>(e - b); });
  EXPECT_EQ(n, 100);
}

TEST_F(ThreadPoolTest, APoolRebuiltBeforeItsWorkersStartedShutsDown) {
  // Workers may start only after the pool is already being torn down.
  for (int i = 0; i < 50; ++i) detail::set_thread_count(2 + i % 5);
  std::atomic<int> n{0};
  parallel_for(10, 1, [&](size_t b, size_t e) { n += static_cast<int>(e - b); });
  EXPECT_EQ(n, 10);
}

TEST_F(ThreadPoolTest, TwoCallingThreadsBothCompleteTheirSections) {
  detail::set_thread_count(4);
  auto work = [](std::atomic<long>& sum) {
    for (int r = 0; r < 500; ++r) {
      // A caller that finds the pool busy runs its whole range inline, so neither thread waits for
      // the other's section.
      parallel_for(97, 1, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) sum += static_cast<long>(i);
      });
    }
  };
  std::atomic<long> a{0}, b{0};
  std::thread other([&] { work(b); });
  work(a);
  other.join();
  // The indices 0 to 96 sum to 4656 per section; an item lost or run twice would change the total.
  EXPECT_EQ(a, 500L * 97 * 96 / 2);
  EXPECT_EQ(b, 500L * 97 * 96 / 2);
}

}  // namespace
}  // namespace tensor
