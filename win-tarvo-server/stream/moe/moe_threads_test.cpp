// The prefetch-hint ring, the lookahead guess with its recall counters, and the worker pool.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "win-tarvo-server/stream/moe/lookahead.h"
#include "win-tarvo-server/stream/moe/pilot_ring.h"
#include "win-tarvo-server/stream/moe/pipe_pool.h"

namespace quon {
namespace {

using Hints = std::vector<std::pair<int32_t, int32_t>>;

// A callback that holds the consumer on its first hint until released, so the ring fills.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  std::atomic<bool> entered{false};
  Hints seen;
  void pass(int32_t layer, int32_t expert) {
    entered.store(true);
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return open; });
    seen.emplace_back(layer, expert);
  }
  void release() {
    { std::lock_guard<std::mutex> lock(m); open = true; }
    cv.notify_all();
  }
};

void expect_in_order(const Hints& seen, size_t n) {
  ASSERT_EQ(seen.size(), n);
  for (size_t i = 0; i < n; ++i) {
    ASSERT_EQ(seen[i].first, static_cast<int32_t>(i / 7));
    ASSERT_EQ(seen[i].second, static_cast<int32_t>(i % 7));
  }
}

// Full ring, refused hint and order, from a fresh start and from counters about to wrap past 2^32.
TEST(PilotRing, FillsRefusesTheNewestAndDeliversInOrder) {
  for (const uint32_t start : {0u, 0xFFFFFFFFu - 100u}) {
    Gate gate;
    Hints seen;
    {
      PilotRing ring([&](int32_t l, int32_t e) { gate.pass(l, e); }, start);
      // The consumer takes hint 0 and is held in the callback; 4096 more then fill the ring.
      ASSERT_TRUE(ring.offer(0, 0));
      while (!gate.entered.load()) std::this_thread::sleep_for(std::chrono::microseconds(50));
      size_t offered = 1;
      for (; offered < 4096; ++offered)
        EXPECT_TRUE(ring.offer(static_cast<int32_t>(offered / 7), static_cast<int32_t>(offered % 7)));
      EXPECT_FALSE(ring.offer(99, 99));
      EXPECT_EQ(ring.dropped_count(), 1u);
      gate.release();
      while (ring.consumed_count() < offered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      seen = gate.seen;
    }
    expect_in_order(seen, 4096);
  }
}

TEST(PilotRing, DestructorDeliversEveryWaitingHint) {
  Gate gate;
  std::thread opener;
  {
    PilotRing ring([&](int32_t l, int32_t e) { gate.pass(l, e); });
    for (int i = 0; i < 700; ++i) ASSERT_TRUE(ring.offer(i / 7, i % 7));
    opener = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      gate.release();
    });
  }
  opener.join();
  expect_in_order(gate.seen, 700);
}

// Drain returns only once the consumer has delivered every hint offered before it, the one held
// in the callback included.
TEST(PilotRing, DrainWaitsForEveryOfferedHint) {
  Gate gate;
  PilotRing ring([&](int32_t l, int32_t e) { gate.pass(l, e); });
  for (int i = 0; i < 70; ++i) ASSERT_TRUE(ring.offer(i / 7, i % 7));
  while (!gate.entered.load()) std::this_thread::sleep_for(std::chrono::microseconds(50));
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    gate.release();
  });
  ring.drain();
  EXPECT_EQ(ring.consumed_count(), 70u);
  expect_in_order(gate.seen, 70);
  opener.join();
  ring.drain();  // nothing pending: returns at once
}

TEST(LookaheadStats, CountsPredictorAndBaselineHits) {
  LookaheadStats s;
  s.observe(3, {5, 9}, {3, 5});
  EXPECT_EQ(s.predictor_hits, 1u);
  EXPECT_EQ(s.baseline_hits, 0u);
  EXPECT_EQ(s.observations, 2u);
  s.observe(3, {}, {5, 7});
  EXPECT_EQ(s.baseline_hits, 1u);
  EXPECT_EQ(s.observations, 4u);
  // Every routed occurrence counts; an empty routing replaces the layer's last set.
  s.observe(3, {5}, {5, 5});
  EXPECT_EQ(s.predictor_hits, 3u);
  EXPECT_EQ(s.baseline_hits, 3u);
  s.observe(3, {}, {});
  s.observe(3, {}, {5});
  EXPECT_EQ(s.baseline_hits, 3u);
  EXPECT_DOUBLE_EQ(s.predictor_recall(), 3.0 / 7.0);
  EXPECT_EQ(LookaheadStats{}.predictor_recall(), 0.0);
  EXPECT_EQ(LookaheadStats{}.baseline_recall(), 0.0);
}

TEST(LookaheadStats, SummaryLine) {
  LookaheadStats s;
  s.predictor_hits = 143;
  s.baseline_hits = 100;
  s.observations = 200;
  testing::internal::CaptureStderr();
  s.print_summary("pilot/LOOKA");
  LookaheadStats{}.print_summary("silent");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[pilot/LOOKA] 200 observations: predictor=71.5% baseline=50.0%\n");
}

TEST(LookaheadTopk, RanksTiesAndBounds) {
  // dim 2, hidden (3, 4): ms = 12.5; with unit norm weights the logits are the router rows'
  // dot products scaled by 1/rms.
  const float hidden[] = {3.f, 4.f};
  const float norm[] = {1.f, 1.f};
  const float router[] = {0.f, 0.f, 1.f, 0.f, 0.f, 1.f, 0.f, 1.f, -1.f, 0.f};
  const float bias[] = {0.f, 0.f, 0.f, 0.f, 0.f};
  EXPECT_EQ(lookahead_topk(hidden, norm, router, bias, 2, 5, 3, 1e-6f),
            (std::vector<int32_t>{2, 3, 1}));  // 2 and 3 tie: the lower index first
  EXPECT_EQ(lookahead_topk(hidden, norm, router, bias, 2, 5, 9, 1e-6f).size(), 5u);
  EXPECT_TRUE(lookahead_topk(hidden, norm, router, bias, 2, 5, 0, 1e-6f).empty());
  const float lift[] = {0.f, 0.f, 0.f, 0.f, 2.f};
  EXPECT_EQ(lookahead_topk(hidden, norm, router, lift, 2, 5, 1, 1e-6f),
            (std::vector<int32_t>{4}));
  try {
    lookahead_topk(hidden, norm, router, bias, 2, -1, 1, 1e-6f);
    FAIL();
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "cannot create std::vector larger than max_size()");
  }
  try {
    lookahead_topk(hidden, norm, router, bias, 2, 5, -2, 1e-6f);
    FAIL();
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "vector::reserve");
  }
}

TEST(PipePool, RunsEverySlotOnceOverManyGenerations) {
  std::vector<std::atomic<int>> runs(64);
  std::atomic<int> wrong{0};
  int32_t want_layer = 0;
  std::vector<int32_t> ids(70);
  PipePool pool(4, [&](int32_t layer, int32_t expert, int32_t slot) {
    if (layer != want_layer || expert != ids[slot] + 0) wrong.fetch_add(1);
    runs[slot].fetch_add(1);
  });
  for (int gen = 0; gen < 300; ++gen) {
    want_layer = gen;
    const size_t n = gen % 3 == 0 ? 70 : static_cast<size_t>(gen % 64);
    ids.assign(n, 0);
    for (size_t i = 0; i < n; ++i) ids[i] = static_cast<int32_t>(1000 * gen + i);
    for (auto& r : runs) r.store(0);
    pool.dispatch(gen, ids);
    const int32_t ran = static_cast<int32_t>(std::min<size_t>(n, 64));
    for (int32_t s = 0; s < ran; ++s) ASSERT_EQ(pool.wait(s), 1);
    for (int32_t s = 0; s < 64; ++s) ASSERT_EQ(runs[s].load(), s < ran ? 1 : 0) << gen << "/" << s;
  }
  EXPECT_EQ(wrong.load(), 0);
}

TEST(PipePool, WorkerCountIsClamped) {
  auto nothing = [](int32_t, int32_t, int32_t) {};
  EXPECT_EQ(PipePool(0, nothing).worker_count(), 1u);
  EXPECT_EQ(PipePool(40, nothing).worker_count(), 16u);
  EXPECT_EQ(PipePool(5, nothing).worker_count(), 5u);
}

}  // namespace
}  // namespace quon
