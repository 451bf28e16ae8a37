// The per-layer expert cache: recency, batch protection, one evaluation per call, its two
// failure lines, and the batch union of routed ids.
#include "win-tarvo-server/stream/moe/expert_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace quon {
namespace {

// A loader that records its calls and returns the expert id as an unevaluated array.
struct Recorder {
  std::vector<std::pair<int32_t, std::string>> calls;
  ExpertCache::Loader loader() {
    return [this](int32_t, const std::string& suffix, int32_t id) {
      calls.emplace_back(id, suffix);
      return mx::add(mx::array(static_cast<float>(id)), mx::array(0.0f));
    };
  }
  std::vector<int32_t> ids() const {
    std::vector<int32_t> v;
    for (const auto& c : calls) v.push_back(c.first);
    return v;
  }
};

std::vector<int32_t> held_ids(ExpertCache& cache, int32_t layer) {
  std::vector<int32_t> ids;
  for (const auto& [id, arrays] : cache.layer_of(layer).experts) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

float value(const mx::array& a) {
  EXPECT_TRUE(a.is_available()) << "resolve hands out evaluated arrays";
  return mx::array(a).item<float>();
}

// A batch wider than the capacity gets all its experts, and the layer keeps only the capacity.
TEST(ExpertCache, BatchLargerThanCapacityGetsAllAndKeepsOnlyTheCapacity) {
  Recorder r;
  ExpertCache cache(2, r.loader());
  auto got = cache.resolve(0, {1, 2, 3, 4}, {"w"});
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(value(got[0][i]), static_cast<float>(i + 1));
  EXPECT_EQ(cache.layer_of(0).lru.ids(), (std::vector<int32_t>{4, 3}));
  EXPECT_EQ(held_ids(cache, 0), (std::vector<int32_t>{3, 4}));
  EXPECT_EQ(cache.evictions, 0u);
  got = cache.resolve(0, {5, 6}, {"w"});
  EXPECT_EQ(cache.evictions, 2u);
  EXPECT_EQ(held_ids(cache, 0), (std::vector<int32_t>{5, 6}));
  EXPECT_EQ(cache.layer_of(0).lru.ids(), (std::vector<int32_t>{6, 5}));
  cache.resolve(0, {1}, {"w"});
  EXPECT_EQ(r.ids(), (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 1}));
}

TEST(ExpertCache, HitsCostNoLoadAndTheLeastRecentlyUsedExpertGoes) {
  Recorder r;
  ExpertCache cache(2, r.loader());
  cache.resolve(0, {1, 2}, {"w", "s"});
  cache.resolve(0, {1, 2}, {"w", "s"});
  EXPECT_EQ(r.calls.size(), 4u);
  EXPECT_EQ(cache.hits, 2u);
  // Layers are independent.
  cache.resolve(1, {1}, {"w", "s"});
  EXPECT_EQ(r.calls.size(), 6u);
  // Holding [2, 1] with 2 most recent: 7 pushes out 1.
  cache.resolve(0, {2}, {"w", "s"});
  cache.resolve(0, {7}, {"w", "s"});
  EXPECT_EQ(cache.layer_of(0).lru.ids(), (std::vector<int32_t>{7, 2}));
  EXPECT_EQ(cache.layer_of(0).experts.count(1), 0u);
  // A repeated id is a hit the second time and repeats the same arrays.
  auto got = cache.resolve(0, {9, 9}, {"w"});
  EXPECT_EQ(got[0][0].id(), got[0][1].id());
  EXPECT_EQ(cache.resident(0), 2);
  EXPECT_EQ(cache.resident(5), 0);
}

TEST(ExpertCache, AnExpertOfTheBatchPushedOutKeepsItsArrays) {
  Recorder r;
  ExpertCache cache(2, r.loader());
  cache.resolve(0, {2}, {"w"});                // y = 2
  cache.resolve(0, {1}, {"w"});                // x = 1, most recent
  auto got = cache.resolve(0, {5, 2}, {"w"});  // 5 evicts 2 (in the batch), 2 evicts 1
  EXPECT_EQ(value(got[0][1]), 2.0f);
  EXPECT_EQ(cache.layer_of(0).experts.count(1), 0u);
  EXPECT_EQ(r.ids(), (std::vector<int32_t>{2, 1, 5, 2}));
}

TEST(ExpertCache, EdgeShapesAndCapacity) {
  Recorder r;
  ExpertCache cache(0, r.loader());
  EXPECT_EQ(cache.capacity(), 1);
  const auto none = cache.resolve(0, {}, {"a", "b"});
  ASSERT_EQ(none.size(), 2u);
  EXPECT_TRUE(none[0].empty() && none[1].empty());
  EXPECT_TRUE(cache.resolve(0, {3}, {}).empty());
  EXPECT_EQ(cache.resident(0), 1);
  EXPECT_TRUE(r.calls.empty());
  cache.resolve(0, {4}, {"a"});
  cache.clear();
  EXPECT_EQ(cache.resident(0), 0);
  cache.resolve(0, {4}, {"a"});
  EXPECT_EQ(r.ids(), (std::vector<int32_t>{4, 4})) << "a cleared cache loads again";
}

TEST(ExpertCache, MissingSlotsAndSuffixesFailWithTheirLines) {
  // A loader that fails on "s" leaves the expert tracked with "w" only.
  int calls = 0;
  ExpertCache cache(4, [&](int32_t, const std::string& suffix, int32_t) {
    ++calls;
    if (suffix == "s") throw std::runtime_error("weight missing: x.s");
    return mx::array(1.0f);
  });
  try {
    cache.resolve(3, {7}, {"w", "s"});
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "weight missing: x.s");
  }
  testing::internal::CaptureStderr();
  try {
    cache.resolve(3, {7}, {"w", "s"});
    ADD_FAILURE();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "expert suffix missing");
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[expert-cache] CRASH: layer=3 expert=7 suffix=s missing from slot (have 1 keys)\n");
  // An expert dropped behind the cache's back.
  cache.layer_of(3).experts.erase(7);
  testing::internal::CaptureStderr();
  try {
    cache.resolve(3, {7}, {"w"});
    ADD_FAILURE();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "expert slot missing after batch-protect");
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[expert-cache] CRASH: layer=3 expert=7 missing from slots (suffix=w, ids_size=1)\n");
  EXPECT_EQ(calls, 2);
}

// A pinned expert comes from the pin store: the recency order never sees it and nothing loads.
TEST(ExpertCache, PinnedExpertsBypassTheRecencyOrder) {
  Recorder r;
  PinStore pins;
  pins.pin(0, 5, {"w", "s"}, [](int32_t, const std::string& suffix, int32_t id) {
    return mx::array(suffix == "w" ? 100.0f + static_cast<float>(id) : -1.0f);
  });
  ExpertCache cache(2, r.loader());
  cache.pins = &pins;
  auto got = cache.resolve(0, {5, 6}, {"w", "s"});
  EXPECT_EQ(cache.pinned_hits, 1u);
  EXPECT_EQ(cache.misses, 1u);
  EXPECT_EQ(cache.layer_of(0).lru.ids(), (std::vector<int32_t>{6}));
  EXPECT_EQ(cache.layer_of(0).experts.count(5), 0u);
  EXPECT_EQ(got[0][0].id(), pins.slot(0, 5, "w").id());
  EXPECT_EQ(mx::array(got[0][0]).item<float>(), 105.0f);
  EXPECT_EQ(mx::array(got[1][0]).item<float>(), -1.0f);
  EXPECT_EQ(value(got[0][1]), 6.0f);
  // Pins are per layer: expert 5 of layer 1 goes through the cache.
  cache.resolve(1, {5}, {"w"});
  EXPECT_EQ(cache.pinned_hits, 1u);
  EXPECT_EQ(r.ids(), (std::vector<int32_t>{6, 6, 5}));
}

TEST(PinStore, PinSwapAndLookups) {
  std::vector<std::pair<int32_t, std::string>> calls;
  auto loader = [&](int32_t layer, const std::string& suffix, int32_t id) {
    calls.emplace_back(id, suffix);
    return mx::array(static_cast<float>(layer * 100 + id));
  };
  PinStore pins;
  pins.pin(5, 1, {"w", "w"}, loader);  // a repeated suffix keeps its first array
  pins.pin(2, 3, {"w"}, loader);
  pins.pin(5, 4, {"w"}, loader);
  pins.pin(5, 4, {"w"}, loader);  // already pinned: no loader call
  EXPECT_EQ(calls.size(), 4u);
  EXPECT_EQ(pins.pinned_layers(), (std::vector<int32_t>{2, 5}));
  std::vector<int32_t> five = pins.pinned_ids(5);
  std::sort(five.begin(), five.end());
  EXPECT_EQ(five, (std::vector<int32_t>{1, 4}));
  EXPECT_TRUE(pins.is_pinned(2, 3));
  EXPECT_FALSE(pins.is_pinned(5, 3));
  EXPECT_EQ(mx::array(pins.slot(5, 4, "w")).item<float>(), 504.0f);
  for (const auto& [layer, id, suffix] :
       {std::tuple<int32_t, int32_t, std::string>{5, 3, "w"}, {5, 4, "s"}}) {
    try {
      (void)pins.slot(layer, id, suffix);
      ADD_FAILURE() << layer << "/" << id << "/" << suffix;
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "unordered_map::at");
    }
  }
  // Swapping out an expert that is not pinned still pins the other one.
  pins.swap(5, 4, 9, {"w"}, loader);
  pins.swap(2, 8, 7, {"w"}, loader);
  EXPECT_FALSE(pins.is_pinned(5, 4));
  EXPECT_TRUE(pins.is_pinned(5, 9));
  EXPECT_TRUE(pins.is_pinned(2, 3));
  EXPECT_TRUE(pins.is_pinned(2, 7));
  EXPECT_EQ(pins.size(), 4u);
}

TEST(ExpertCache, BatchUnionSortsAndIndexes) {
  const ExpertBatch b = expert_batch_union({7, 3, 7, 1});
  EXPECT_EQ(b.ids, (std::vector<int32_t>{1, 3, 7}));
  EXPECT_EQ((std::map<int32_t, int32_t>(b.index.begin(), b.index.end())),
            (std::map<int32_t, int32_t>{{1, 0}, {3, 1}, {7, 2}}));
  EXPECT_TRUE(expert_batch_union({}).ids.empty());
}

}  // namespace
}  // namespace quon
