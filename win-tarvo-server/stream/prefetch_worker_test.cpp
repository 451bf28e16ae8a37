// One background load at a time: which loads run where, and where a failed background load
// surfaces.
#include "win-tarvo-server/stream/prefetch_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "win-tarvo-server/stream/st_test_util.h"

namespace quon {
namespace {

using sttest::error_of;

// Records each load with whether it ran on the test's thread; groups in `failing` fail once.
class RecordingPersister : public ModelPersister {
 public:
  struct Load {
    std::string group;
    bool on_caller;
  };
  std::set<std::string> failing;
  std::atomic<bool>* gate = nullptr;  // when set, loads wait until it opens
  std::atomic<bool> finished{false};

  WeightMap load_layer(const std::string& group) override {
    if (gate) {
      while (!gate->load()) std::this_thread::yield();
    }
    bool fail = false;
    {
      std::lock_guard lock(mutex_);
      loads_.push_back({group, std::this_thread::get_id() == caller_});
      fail = failing.erase(group) > 0;
    }
    finished = true;
    if (fail) throw std::runtime_error("cannot load " + group);
    WeightMap m;
    m.emplace(group, sttest::ramp(0, 1));
    return m;
  }
  bool split_exists(const std::string&) override { return true; }

  std::vector<Load> loads() {
    std::lock_guard lock(mutex_);
    return loads_;
  }

 private:
  std::thread::id caller_ = std::this_thread::get_id();
  std::mutex mutex_;
  std::vector<Load> loads_;
};

std::string describe(const std::vector<RecordingPersister::Load>& loads) {
  std::string s;
  for (const auto& l : loads) s += l.group + (l.on_caller ? "@caller " : "@background ");
  return s;
}

TEST(PrefetchWorker, WhereEachLoadRuns) {
  RecordingPersister p;
  PrefetchWorker w(p);
  EXPECT_FALSE(w.has_pending("A"));
  EXPECT_FALSE(w.has_pending(""));
  w.prefetch("");  // equals the empty pending group: nothing starts
  EXPECT_FALSE(w.has_pending(""));
  EXPECT_EQ(w.take("X").count("X"), 1u);  // a fresh worker loads on the calling thread

  w.prefetch("A");
  w.prefetch("A");                        // already pending: no second load
  EXPECT_EQ(w.take("B").count("B"), 1u);  // another group: loaded here, A left running
  EXPECT_TRUE(w.has_pending("A"));
  EXPECT_EQ(w.take("A").count("A"), 1u);  // the background result
  EXPECT_FALSE(w.has_pending("A"));

  w.prefetch("C");
  w.prefetch("D");  // waits for C and drops it
  EXPECT_FALSE(w.has_pending("C"));
  EXPECT_TRUE(w.has_pending("D"));
  EXPECT_EQ(w.take("D").count("D"), 1u);
  // A runs in the background while B loads here, so those two are recorded either way round.
  std::string got = describe(p.loads());
  const std::string ab = "X@caller A@background B@caller C@background D@background ";
  const std::string ba = "X@caller B@caller A@background C@background D@background ";
  EXPECT_TRUE(got == ab || got == ba) << got;
}

TEST(PrefetchWorker, FailedBackgroundLoadSurfacesOnce) {
  const struct {
    const char* label;
    bool by_take;  // the failure surfaces in take("A"), else in prefetch("B")
    const char* loads;
  } cases[] = {
      {"surfaces in take of its group", true, "A@background A@caller A@caller "},
      {"surfaces in the prefetch of another group", false, "A@background B@caller A@caller "},
  };
  for (const auto& c : cases) {
    RecordingPersister p;
    p.failing = {"A"};
    PrefetchWorker w(p);
    w.prefetch("A");
    if (c.by_take) {
      EXPECT_EQ(error_of([&] { w.take("A"); }), "cannot load A") << c.label;
      EXPECT_FALSE(w.has_pending("A")) << c.label;
      EXPECT_EQ(w.take("A").size(), 1u) << c.label;  // loaded again, here
    } else {
      EXPECT_EQ(error_of([&] { w.prefetch("B"); }), "cannot load A") << c.label;
      EXPECT_FALSE(w.has_pending("B")) << c.label;  // B was not started
      EXPECT_EQ(w.take("B").size(), 1u) << c.label;
    }
    // The failed group is still the named one: prefetching it again starts nothing.
    w.prefetch("A");
    EXPECT_FALSE(w.has_pending("A")) << c.label;
    EXPECT_EQ(w.take("A").size(), 1u) << c.label;
    EXPECT_EQ(describe(p.loads()), c.loads) << c.label;
  }
}

TEST(PrefetchWorker, DestructionWaitsForTheBackgroundLoad) {
  for (const bool fails : {false, true}) {
    std::atomic<bool> gate{false};
    RecordingPersister p;
    p.gate = &gate;
    if (fails) p.failing = {"A"};  // a failure never awaited is dropped
    std::thread opener;
    {
      PrefetchWorker w(p);
      w.prefetch("A");
      opener = std::thread([&] { gate = true; });
    }
    EXPECT_TRUE(p.finished);
    opener.join();
  }
}

}  // namespace
}  // namespace quon
