// The memory tier: least-recently-used eviction by group count, hits that never reach the
// wrapped persister, and failures that cache nothing.
#include "win-tarvo-server/stream/tiered_persister.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "win-tarvo-server/stream/safetensors_persister.h"
#include "win-tarvo-server/stream/st_test_util.h"

namespace quon {
namespace {

using sttest::error_of;

// Records every load; a group named "bad" fails, and `fail_once` fails the next load.
class CountingPersister : public ModelPersister {
 public:
  // Not owned: the vector belongs to the test and has to outlive the persister.
  std::vector<std::string>* calls;
  bool fail_once = false;
  explicit CountingPersister(std::vector<std::string>* c) : calls(c) {}
  WeightMap load_layer(const std::string& group) override {
    // Recorded before any failure, so failed attempts count as calls too.
    calls->push_back(group);
    if (group == "bad" || fail_once) {
      // Cleared before throwing, which lets the following attempt succeed.
      fail_once = false;
      throw std::runtime_error("cannot load " + group);
    }
    WeightMap m;
    m.emplace(group + ".w", sttest::ramp(1, 2));
    return m;
  }
  bool split_exists(const std::string& group) override { return group != "absent"; }
};

TEST(TieredPersister, EvictsLeastRecentlyUsed) {
  const struct {
    const char* label;
    // In the second case the repeated A leaves the order A, C, B from newest to oldest, so D
    // pushes out B. Without that hit A would have been the oldest and gone instead.
    std::vector<std::string> loads;
    std::vector<std::string> inner_calls;  // what reached the wrapped persister
    std::set<std::string> held;            // answered from memory afterwards
  } cases[] = {
      {"the fourth group evicts the first",
       {"A", "B", "C", "D"},
       {"A", "B", "C", "D"},
       {"B", "C", "D"}},
      {"a hit protects its group",
       {"A", "B", "C", "A", "D"},
       {"A", "B", "C", "D"},
       {"A", "C", "D"}},
      {"an evicted group is loaded again",
       {"A", "B", "C", "D", "A"},
       {"A", "B", "C", "D", "A"},
       {"A", "C", "D"}},
      {"repeated hits load once", {"A", "A", "A"}, {"A"}, {"A"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> calls;
    // A fresh tier of three groups per case, so no case inherits what another has cached.
    TieredPersister tp(std::make_unique<CountingPersister>(&calls), 3);
    for (const auto& g : c.loads) tp.load_layer(g);
    EXPECT_EQ(calls, c.inner_calls) << c.label;
    EXPECT_EQ(tp.cache_size(), c.held.size()) << c.label;
    // Hits reorder the cache but evict nothing, so checking one held group does not push out the
    // next.
    for (const auto& g : c.held) {
      calls.clear();
      tp.load_layer(g);
      EXPECT_TRUE(calls.empty()) << c.label << ": " << g << " should be held";
    }
  }
}

TEST(LRULayerCache, PutOfHeldKeyReplacesWithoutEvicting) {
  LRULayerCache cache(3);
  for (const char* g : {"A", "B", "C"}) cache.put(g, WeightMap{{"x", sttest::ramp(0, 1)}});
  // The cache is full here, yet replacing A must not cost B or C their place. The new map stands
  // in for the old one instead of being merged with it, hence two entries and not three.
  cache.put("A", WeightMap{{"y", sttest::ramp(5, 1)}, {"z", sttest::ramp(6, 1)}});
  EXPECT_EQ(cache.size(), 3u);
  const auto a = cache.get("A");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->size(), 2u);
  EXPECT_TRUE(a->contains("y"));
  // A became most recently used, so a new group evicts B.
  cache.put("D", WeightMap{});
  EXPECT_FALSE(cache.get("B").has_value());
  EXPECT_TRUE(cache.get("A").has_value());
  EXPECT_TRUE(cache.get("C").has_value());
  EXPECT_TRUE(cache.get("D").has_value());
  // A miss changes nothing; evict and clear.
  EXPECT_FALSE(cache.get("E").has_value());
  EXPECT_EQ(cache.size(), 3u);
  cache.evict("C");
  // Evicting a group that is not held does nothing, so the size drops from 3 to 2 for C alone.
  cache.evict("nothing");
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_FALSE(cache.get("C").has_value());
  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_FALSE(cache.get("A").has_value());
}

TEST(TieredPersister, HitSharesArraysAndIsACopyOfTheMap) {
  std::vector<std::string> calls;
  TieredPersister tp(std::make_unique<CountingPersister>(&calls), 4);
  WeightMap first = tp.load_layer("layer.0");
  const std::uintptr_t id = first.at("layer.0.w").id();
  // Changing the caller's map must not reach the cached one: the next load still has to return the
  // single original entry.
  first.erase("layer.0.w");
  first.emplace("extra", sttest::ramp(0, 1));
  const WeightMap hit = tp.load_layer("layer.0");
  ASSERT_EQ(hit.size(), 1u);
  EXPECT_EQ(hit.at("layer.0.w").id(), id);  // the same array, not a copy of its data
  EXPECT_EQ(calls.size(), 1u);
}

TEST(TieredPersister, FailedLoadCachesNothingAndRetries) {
  std::vector<std::string> calls;
  auto inner = std::make_unique<CountingPersister>(&calls);
  // Taken before ownership moves into the tier, so the test can still arm the failure; it stays
  // valid as long as the tier lives.
  CountingPersister* raw = inner.get();
  TieredPersister tp(std::move(inner), 3);
  raw->fail_once = true;
  EXPECT_EQ(error_of([&] { tp.load_layer("norm"); }), "cannot load norm");
  EXPECT_EQ(tp.cache_size(), 0u);
  EXPECT_EQ(tp.load_layer("norm").size(), 1u);  // the retry reaches the wrapped persister
  // Both attempts were passed on, which shows that the failure was not remembered as a result.
  EXPECT_EQ(calls, (std::vector<std::string>{"norm", "norm"}));
  EXPECT_EQ(tp.cache_size(), 1u);
}

TEST(TieredPersister, PresenceComesFromTheWrappedPersister) {
  testkit::TempDir tmp;
  const auto shard = tmp.path() / "norm.safetensors";
  sttest::write_st(shard, {"model.norm.weight"});
  testkit::write_file(tmp.path() / "norm.safetensors.done", "ok");
  TieredPersister tp(std::make_unique<SafetensorsPersister>(tmp.path().string()), 3);
  EXPECT_TRUE(tp.split_exists("norm"));
  // Loaded before the shard is deleted, so the group is in memory when the file disappears.
  const WeightMap w = tp.load_layer("norm");
  std::filesystem::remove(shard);
  // Presence and loading can therefore disagree: a group may be reported absent while its weights
  // are still served from memory.
  EXPECT_FALSE(tp.split_exists("norm"));              // not answered from the cache
  EXPECT_EQ(tp.load_layer("norm").size(), w.size());  // while the load still hits
}

}  // namespace
}  // namespace quon
