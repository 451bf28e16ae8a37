// The prefetch worker: one background load at a time, results handed over once, failures raised
// once, and a load on the caller's thread for any group that is not the pending one.
#include "win-tarvo-server/stream/prefetch_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace quon {
namespace {

// Counts loads per group and the thread each ran on; a group in `failing` fails its next load;
// loads of `gated` groups wait until open() is called.
class CountingPersister : public ModelPersister {
 public:
  std::map<std::string, int> loads;
  std::map<std::string, std::thread::id> threads;
  std::map<std::string, int> failing;
  bool gated = false;

  WeightMap load_layer(const std::string& group) override {
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return !gated || open_; });
      ++loads[group];
      threads[group] = std::this_thread::get_id();
      if (failing[group] > 0) {
        --failing[group];
        throw std::runtime_error("cannot read " + group);
      }
    }
    WeightMap w;
    w.insert_or_assign(group, mx::zeros({1}, mx::float32));
    return w;
  }
  bool split_exists(const std::string&) override { return true; }
  void open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int count(const std::string& g) {
    std::lock_guard<std::mutex> lock(mu_);
    return loads[g];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(PrefetchWorker, TwoPrefetchesOfOneGroupStartOneLoad) {
  CountingPersister p;
  PrefetchWorker w(p);
  w.prefetch("A");
  w.prefetch("A");
  EXPECT_TRUE(w.has_pending("A"));
  EXPECT_EQ(w.take("A").count("A"), 1u);
  EXPECT_EQ(p.count("A"), 1);
  EXPECT_NE(p.threads["A"], std::this_thread::get_id());
  EXPECT_FALSE(w.has_pending("A"));
}

TEST(PrefetchWorker, TakingAnotherGroupLoadsItHereAndLeavesThePendingOne) {
  CountingPersister p;
  PrefetchWorker w(p);
  w.prefetch("A");
  EXPECT_EQ(w.take("B").count("B"), 1u);
  EXPECT_EQ(p.threads["B"], std::this_thread::get_id());
  EXPECT_TRUE(w.has_pending("A"));
  EXPECT_EQ(w.take("A").count("A"), 1u);
  EXPECT_EQ(p.count("A"), 1);
}

TEST(PrefetchWorker, APrefetchOfAnotherGroupEndsTheFirst) {
  CountingPersister p;
  PrefetchWorker w(p);
  w.prefetch("A");
  w.prefetch("B");
  EXPECT_FALSE(w.has_pending("A"));
  EXPECT_TRUE(w.has_pending("B"));
  EXPECT_EQ(p.count("A"), 1);
  w.take("A");  // dropped before, so loaded again here
  EXPECT_EQ(p.count("A"), 2);
}

TEST(PrefetchWorker, AFailedBackgroundLoadSurfacesOnceInTake) {
  CountingPersister p;
  p.failing["A"] = 1;
  PrefetchWorker w(p);
  w.prefetch("A");
  EXPECT_EQ(error_of([&] { w.take("A"); }), "cannot read A");
  EXPECT_FALSE(w.has_pending("A"));
  // The key stays pending by name: prefetching it again starts nothing.
  w.prefetch("A");
  EXPECT_FALSE(w.has_pending("A"));
  EXPECT_EQ(p.count("A"), 1);
  EXPECT_EQ(w.take("A").count("A"), 1u);
  EXPECT_EQ(p.threads["A"], std::this_thread::get_id());
}

TEST(PrefetchWorker, AFailedBackgroundLoadSurfacesInTheNextPrefetch) {
  CountingPersister p;
  p.failing["A"] = 1;
  PrefetchWorker w(p);
  w.prefetch("A");
  EXPECT_EQ(error_of([&] { w.prefetch("B"); }), "cannot read A");
  EXPECT_FALSE(w.has_pending("B"));
  EXPECT_EQ(p.count("B"), 0);
  w.take("B");
  EXPECT_EQ(p.threads["B"], std::this_thread::get_id());
}

TEST(PrefetchWorker, AFreshWorkerAndTheEmptyKey) {
  CountingPersister p;
  PrefetchWorker w(p);
  EXPECT_FALSE(w.has_pending("A"));
  EXPECT_FALSE(w.has_pending(""));
  w.prefetch("");
  EXPECT_TRUE(p.loads.empty());
  w.take("A");
  EXPECT_EQ(p.threads["A"], std::this_thread::get_id());
}

TEST(PrefetchWorker, DestructionWaitsForTheRunningLoad) {
  CountingPersister p;
  p.gated = true;
  std::atomic<bool> destroyed{false};
  std::thread t([&] {
    {
      PrefetchWorker w(p);
      w.prefetch("A");
    }
    destroyed = true;
  });
  EXPECT_FALSE(destroyed);  // the load cannot finish before the gate opens
  p.open();
  t.join();
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(p.count("A"), 1);
}

}  // namespace
}  // namespace quon
