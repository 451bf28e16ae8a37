// The allocator's counters, hard ceiling and reuse cache; the thread pool's chunking.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "tensor/test_util.h"

namespace tensor {
namespace {

// Restores the process-wide limits a test changes.
class MemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    memory_limit_ = get_memory_limit();
    // There is no read-only call here for the cache limit: the setter returns the old value, so a
    // temporary limit is installed to learn it and the next line puts the old one back.
    cache_limit_ = set_cache_limit(get_memory_limit());
    set_cache_limit(cache_limit_);
  }
  void TearDown() override {
    set_memory_limit(memory_limit_);
    set_cache_limit(cache_limit_);
  }
  size_t memory_limit_ = 0, cache_limit_ = 0;
};

TEST_F(MemoryTest, AllocationPastTheLimitThrowsAndLeavesCountersRight) {
  array keep = copy(zeros({1 << 16}));  // 256 KiB live
  keep.eval();
  {
    // The inner scope frees this 64 KiB array (16384 floats) before the ceiling is lowered, so the
    // cache holds something that the failing allocation can evict.
    array cached = copy(zeros({1 << 14}));
    cached.eval();
  }
  EXPECT_GT(get_cache_memory(), 0u);
  array src = zeros({1 << 19});  // a broadcast scalar: 64 bytes
  array src_small = zeros({1 << 17});
  // Both sources are evaluated before the baseline is read, so each later copy changes the active
  // count by its own output alone.
  eval(src, src_small);
  size_t active = get_active_memory();
  reset_peak_memory();
  size_t peak = get_peak_memory();
  // The headroom is 1 MiB: the copy of 2^19 floats needs 2 MiB and must fail, the one of 2^17
  // floats needs 512 KiB and must pass.
  set_memory_limit(active + (1 << 20));

  array big = copy(src);  // 2 MiB: past the ceiling
  try {
    big.eval();
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("[malloc]"), std::string::npos) << e.what();
  }
  EXPECT_EQ(get_active_memory(), active);
  EXPECT_EQ(get_peak_memory(), peak);
  EXPECT_EQ(get_cache_memory(), 0u) << "the cache is emptied before giving up";
  EXPECT_FALSE(big.is_available());

  array small = copy(src_small);  // 512 KiB fits
  small.eval();
  EXPECT_EQ(get_active_memory(), active + (512u << 10));
  set_memory_limit(memory_limit_);
  big.eval();  // the failed node can run once there is room
  EXPECT_EQ(testing::values(slice(big, {7}, {8}))[0], 0.0);
}

TEST_F(MemoryTest, CacheReusesFreedBlocksAndLimitZeroKeepsItEmpty) {
  clear_cache();
  EXPECT_EQ(get_cache_memory(), 0u);
  {
    array a = copy(zeros({1000}));
    a.eval();
  }
  size_t cached = get_cache_memory();
  EXPECT_GE(cached, 4000u);
  {
    // The same size is requested again, so the cache must shrink by the 4000 bytes of data rounded
    // up to a multiple of 64, which is 4032.
    array b = copy(zeros({1000}));
    b.eval();
    EXPECT_LE(get_cache_memory(), cached - 4032) << "the freed block was not reused";
  }
  clear_cache();
  EXPECT_EQ(get_cache_memory(), 0u);

  EXPECT_EQ(set_cache_limit(0), cache_limit_);
  // Five different sizes, from 16 KiB to 80 KiB, are freed in turn, so no block could be kept for
  // a later round without showing in the count.
  for (int i = 0; i < 5; ++i) {
    array c = copy(zeros({4096 * (i + 1)}));
    c.eval();
  }
  EXPECT_EQ(get_cache_memory(), 0u);
}

TEST_F(MemoryTest, SettersReturnThePreviousValue) {
  size_t prev = set_wired_limit(123);
  EXPECT_EQ(set_wired_limit(prev), 123u);
  EXPECT_EQ(set_memory_limit(5000), memory_limit_);
  EXPECT_EQ(get_memory_limit(), 5000u);
}

TEST(ThreadPool, ChunksCoverTheRangeOnceForEveryThreadCount) {
  for (int threads : {1, 2, 3, 8}) {
    detail::set_thread_count(threads);
    EXPECT_EQ(thread_count(), threads);
    for (size_t n : {1u, 7u, 1000u, 100003u}) {
      // The counters are atomic because chunks may run on different threads; a skipped index would
      // stay at 0 and an overlap would reach 2.
      std::vector<std::atomic<int>> hits(n);
      std::mutex mu;
      std::set<std::pair<size_t, size_t>> chunks;
      parallel_for(n, 16, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) hits[i]++;
        // The lock guards the set alone, as chunks may finish together; the counting above it
        // needs none.
        std::lock_guard lk(mu);
        chunks.emplace(b, e);
      });
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i], 1) << threads << " threads, n=" << n;
      EXPECT_LE(chunks.size(), static_cast<size_t>(threads));
      // Static chunking: running again gives the same boundaries.
      std::set<std::pair<size_t, size_t>> again;
      parallel_for(n, 16, [&](size_t b, size_t e) {
        std::lock_guard lk(mu);
        again.emplace(b, e);
      });
      EXPECT_EQ(chunks, again);
    }
  }
  detail::set_thread_count(0);
}

TEST(ThreadPool, SizeComesFromTheEnvironment) {
  setenv("QETA_ARRAY_THREADS", "3", 1);
  // A count of 0 drops the override, so the size is worked out again from the variable just set.
  detail::set_thread_count(0);
  EXPECT_EQ(thread_count(), 3);
  for (const char* bad : {"0", "-2", "abc", "4x", ""}) {
    setenv("QETA_ARRAY_THREADS", bad, 1);
    detail::set_thread_count(0);
    // Text that is not wholly a positive number falls back to the hardware count. The standard
    // lets hardware_concurrency return 0, hence the floor of 1.
    EXPECT_EQ(thread_count(), static_cast<int>(std::max(1u, std::thread::hardware_concurrency())))
        << bad;
  }
  unsetenv("QETA_ARRAY_THREADS");
  detail::set_thread_count(0);
}

TEST(ThreadPool, NestedCallsRunInlineAndErrorsReachTheCaller) {
  detail::set_thread_count(4);
  std::atomic<int> total{0};
  parallel_for(8, 1, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      // Each of the 8 outer indices adds the 10 covered by its inner call, so the total is 80
      // however either range is cut.
      parallel_for(10, 1, [&](size_t b2, size_t e2) { total += static_cast<int>(e2 - b2); });
    }
  });
  EXPECT_EQ(total, 80);
  EXPECT_THROW(parallel_for(100, 1,
                            [](size_t b, size_t) {
                              // The chunk that starts at 0 succeeds, so the exception has to come
                              // from a later chunk and still reach the calling thread.
                              if (b > 0) throw std::runtime_error("chunk failed");
                            }),
               std::runtime_error);
  // The pool still works afterwards.
  std::atomic<int> n{0};
  parallel_for(100, 1, [&](size_t b, size_t e) { n += static_cast<int>(e - b); });
  EXPECT_EQ(n, 100);
  detail::set_thread_count(0);
}

TEST(ThreadPool, LargeCopiesGiveTheSameBitsForAnyThreadCount) {
  array x = reshape(arange(0.0, 1 << 18, float32), {512, 512});
  std::vector<uint8_t> first;
  for (int threads : {1, 3, 7}) {
    detail::set_thread_count(threads);
    // The transpose makes the source strided, so the conversion to bfloat16 is tested together
    // with a reordering copy; the one-thread result serves as the reference.
    auto got = testing::bytes_of(astype(transpose(x), bfloat16));
    if (first.empty()) first = got;
    EXPECT_EQ(got, first) << threads;
  }
  detail::set_thread_count(0);
}

}  // namespace
}  // namespace tensor
