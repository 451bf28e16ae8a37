// The session store's look-ups: places filled only on a hit, put replacing all three fields,
// best_prefix choosing the longest strict prefix, evict.
#include "win-tarvo-server/generate/state/session_store.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace quon {
namespace {

struct Snap : ArchCacheSnapshot {
  explicit Snap(int t) : tag(t) {}
  int tag;
};

std::shared_ptr<ArchCacheSnapshot> snap(int tag) { return std::make_shared<Snap>(tag); }
// The downcast holds because the snapshots these tests store all come from snap(); -1 stands for
// null, so no test uses it as a real tag.
int tag_of(const std::shared_ptr<ArchCacheSnapshot>& s) {
  return s ? static_cast<const Snap&>(*s).tag : -1;
}

// The store is one object for the whole process, so entries would leak from one test into the next
// unless it is emptied on both sides.
class SessionStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { store().clear(); }
  void TearDown() override { store().clear(); }
  static SessionStore& store() { return SessionStore::instance(); }
};

TEST_F(SessionStoreTest, GetFillsOnlyTheGivenPlacesAndOnlyOnAHit) {
  int32_t position = 41;
  std::vector<int32_t> tokens = {9, 9};
  EXPECT_EQ(store().get("nobody", &position, &tokens), nullptr);
  EXPECT_EQ(position, 41);
  EXPECT_EQ(tokens, (std::vector<int32_t>{9, 9}));

  store().put("s", snap(1), 3, {1, 2, 3});
  EXPECT_EQ(tag_of(store().get("s")), 1);  // no places at all
  EXPECT_EQ(tag_of(store().get("s", &position)), 1);
  EXPECT_EQ(position, 3);
  // Only the position was asked for, so the tokens keep their earlier value.
  EXPECT_EQ(tokens, (std::vector<int32_t>{9, 9}));
  EXPECT_EQ(tag_of(store().get("s", nullptr, &tokens)), 1);
  EXPECT_EQ(tokens, (std::vector<int32_t>{1, 2, 3}));

  // An entry whose snapshot is empty is still an entry: its places are filled.
  store().put("empty", nullptr, 5, {4});
  // Reset so that the 5 below can only come from this look-up, as the null result alone looks the
  // same as a miss.
  position = 0;
  EXPECT_EQ(store().get("empty", &position, &tokens), nullptr);
  EXPECT_EQ(position, 5);
  EXPECT_EQ(tokens, (std::vector<int32_t>{4}));
}

TEST_F(SessionStoreTest, PutReplacesAllThreeFieldsAndReleasesTheOldSnapshot) {
  auto first = snap(1);
  std::weak_ptr<ArchCacheSnapshot> watch = first;
  // Moving the pointer in leaves the store as sole owner, so the weak pointer shows exactly when
  // the store and its readers let go.
  store().put("s", std::move(first), 3, {1, 2, 3});
  auto held = store().get("s");  // a reader's hold keeps the old snapshot alive
  store().put("s", snap(2), 1, {7});
  EXPECT_FALSE(watch.expired());
  held.reset();
  EXPECT_TRUE(watch.expired());
  int32_t position = 0;
  std::vector<int32_t> tokens;
  EXPECT_EQ(tag_of(store().get("s", &position, &tokens)), 2);
  EXPECT_EQ(position, 1);
  EXPECT_EQ(tokens, (std::vector<int32_t>{7}));
  EXPECT_EQ(store().size(), 1u);
}

TEST_F(SessionStoreTest, BestPrefixIsTheLongestStrictPrefix) {
  store().put("whole", snap(1), 4, {1, 2, 3, 4});
  store().put("three", snap(3), 3, {1, 2, 3});
  store().put("five", snap(5), 5, {1, 2, 3, 4, 5});
  store().put("other", snap(9), 6, {1, 2, 9, 4, 5, 6});
  // Six matching tokens make this the longest prefix of 1 to 7, but its null snapshot rules it
  // out, so that query must yield "five".
  store().put("nosnap", nullptr, 5, {1, 2, 3, 4, 5, 6});
  struct Case {
    std::vector<int32_t> query;
    int tag;  // -1: none
  };
  // A stored list as long as the query does not count: 1,2,3,4 skips "whole" and takes "three",
  // and 1,2,3 finds nothing. The query 1,2,9,9 and onward parts from "other" at its fourth token,
  // 9 against 4, so it has no match either.
  for (const Case& c : std::vector<Case>{{{1, 2, 3, 4}, 3},
                                         {{1, 2, 3, 4, 5, 6, 7}, 5},
                                         {{1, 2, 3, 4, 5}, 1},
                                         {{1, 2, 9, 4, 5, 6, 7}, 9},
                                         {{1, 2, 9, 9, 5, 6, 7, 8, 9}, -1},
                                         {{}, -1},
                                         {{1, 2, 3}, -1}}) {
    // Start values that no stored entry has, so an unwanted write on a miss shows up.
    int32_t position = -7;
    std::vector<int32_t> tokens = {0};
    const int got = tag_of(store().best_prefix(c.query, &position, &tokens));
    EXPECT_EQ(got, c.tag) << ::testing::PrintToString(c.query);
    if (c.tag < 0) {
      EXPECT_EQ(position, -7);
      EXPECT_EQ(tokens, std::vector<int32_t>{0});
    } else {
      // The entries with a snapshot were put with a position equal to their token count, so
      // agreement here shows that both places came from one entry.
      EXPECT_EQ(tokens.size(), static_cast<size_t>(position));
      EXPECT_LT(tokens.size(), c.query.size());
    }
  }
}

TEST_F(SessionStoreTest, EvictRemovesOneEntryAndIgnoresUnknownIds) {
  store().put("a", snap(1), 1, {1});
  store().put("b", snap(2), 1, {2});
  store().evict("unknown");
  EXPECT_EQ(store().size(), 2u);
  store().evict("a");
  EXPECT_EQ(store().get("a"), nullptr);
  EXPECT_EQ(tag_of(store().get("b")), 2);
  store().clear();
  EXPECT_EQ(store().size(), 0u);
  EXPECT_EQ(store().bytes_held(), 0u);
}

}  // namespace
}  // namespace quon
