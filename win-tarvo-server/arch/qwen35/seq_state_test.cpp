// Per-sequence state of the hybrid family: sizing and reset before a forward, states kept apart
// per id, the snapshot pair sharing handles, refusing foreign snapshots, and the pair installed
// again after a load clears it.
#include "win-tarvo-server/arch/qwen35/seq_state.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "win-tarvo-server/generate/arch_flags.h"

namespace quon::qwen35 {
namespace {

ModelConfig layers(int n) {
  ModelConfig c;
  c.num_hidden_layers = n;
  return c;
}

mx::array filled(mx::Shape shape, float base, mx::Dtype dt = mx::float32) {
  int n = 1;
  for (int d : shape) n *= d;
  return mx::astype(mx::reshape(mx::add(mx::arange(0, n, mx::float32), mx::array(base)), shape),
                    dt);
}

// Layer i odd: full attention with S cached tokens; even: linear attention (bfloat16 window).
std::vector<LayerCache> history(int n, int S, float base) {
  std::vector<LayerCache> out(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    LayerCache& c = out[static_cast<size_t>(i)];
    if (i % 2 == 1) {
      c.keys = filled({1, 2, S, 8}, base + i);
      c.values = filled({1, 2, S, 8}, -base - i);
    } else {
      c.conv_state = filled({1, 3, 24}, base * i, mx::bfloat16);
      c.recurrent_state = filled({1, 4, 8, 8}, base + 0.5f * i);
    }
  }
  return out;
}

// The state of `id`, made active, holding history(n, S, base) after S tokens.
SeqState& seeded(uint64_t id, int n, int S, float base) {
  arch_active_seq() = id;
  SeqState& s = active_seq_state();
  s.caches = history(n, S, base);
  s.offset = S;
  return s;
}

bool empty(const LayerCache& c) {
  return !c.conv_state && !c.recurrent_state && !c.keys && !c.values;
}

// The same handle (one array, not an equal copy) or both absent.
bool same_handle(const std::optional<mx::array>& a, const std::optional<mx::array>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || a->id() == b->id();
}

void expect_same_handles(const std::vector<LayerCache>& a, const std::vector<LayerCache>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    SCOPED_TRACE("layer " + std::to_string(i));
    EXPECT_TRUE(same_handle(a[i].conv_state, b[i].conv_state));
    EXPECT_TRUE(same_handle(a[i].recurrent_state, b[i].recurrent_state));
    EXPECT_TRUE(same_handle(a[i].keys, b[i].keys));
    EXPECT_TRUE(same_handle(a[i].values, b[i].values));
  }
}

// The pair, the active id, the reset flag and the table are process-wide: every test starts
// from a clean process's values and leaves them so.
class SeqStateTest : public ::testing::Test {
 protected:
  void SetUp() override { clean(); }
  void TearDown() override { clean(); }
  static void clean() {
    seq_state_map().clear();
    arch_active_seq() = 0;
    arch_reset_flag() = false;
    arch_register_snapshot_fns(nullptr, nullptr);
  }
};

TEST_F(SeqStateTest, EachActiveIdGetsItsOwnStateSizedToTheLayerCount) {
  EXPECT_EQ(&seq_state_map(), &g_seqs);
  arch_active_seq() = 7;
  SeqState& seven = active_seq_state();
  EXPECT_TRUE(seven.caches.empty());
  EXPECT_EQ(seven.offset, 0);
  prepare_active_seq(seven, layers(5));
  ASSERT_EQ(seven.caches.size(), 5u);
  for (const LayerCache& c : seven.caches) EXPECT_TRUE(empty(c));
  EXPECT_EQ(seven.offset, 0);
  seven.offset = 9;

  // Side computations run under ids read as unsigned; many new ids do not move an old state.
  for (uint64_t id : {uint64_t{0}, ~uint64_t{0}, ~uint64_t{0} - 1}) {
    arch_active_seq() = id;
    SeqState& s = active_seq_state();
    EXPECT_NE(&s, &seven);
    prepare_active_seq(s, layers(3));
    EXPECT_EQ(s.caches.size(), 3u);
    EXPECT_EQ(s.offset, 0);
  }
  for (uint64_t id = 100; id < 1100; ++id) {
    arch_active_seq() = id;
    active_seq_state();
  }
  arch_active_seq() = 7;
  EXPECT_EQ(&active_seq_state(), &seven);
  EXPECT_EQ(seven.caches.size(), 5u);
  EXPECT_EQ(seven.offset, 9);
}

// The rows of the preparation: the reset flag, and a record count that does or does not match.
TEST_F(SeqStateTest, PrepareResetsOnFlagAndResizesOnlyOnAnotherCount) {
  struct Row {
    const char* name;
    bool reset;
    int held;    // records held before
    int layers;  // configured layer count
    bool kept;   // the held records survive
    int32_t offset_after;
  };
  const Row rows[] = {
      {"same count kept", false, 4, 4, true, 11},
      {"fewer records emptied, offset kept", false, 3, 4, false, 11},
      {"more records emptied, offset kept", false, 6, 4, false, 11},
      {"reset empties and zeroes", true, 4, 4, false, 0},
      {"reset then sized", true, 2, 4, false, 0},
      {"zero layers", false, 2, 0, false, 11},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    clean();
    arch_active_seq() = 1;
    SeqState& s = active_seq_state();
    s.caches = history(row.held, 5, 1.0f);
    s.offset = 11;
    const std::vector<LayerCache> before = s.caches;
    arch_reset_flag() = row.reset;
    prepare_active_seq(s, layers(row.layers));
    EXPECT_FALSE(arch_reset_flag());
    EXPECT_EQ(s.offset, row.offset_after);
    ASSERT_EQ(s.caches.size(), static_cast<size_t>(row.layers));
    if (row.kept) {
      expect_same_handles(s.caches, before);
    } else {
      for (const LayerCache& c : s.caches) EXPECT_TRUE(empty(c));
    }
  }
}

TEST_F(SeqStateTest, ResetOfOneIdLeavesTheOtherIdsState) {
  SeqState& one = seeded(1, 4, 6, 1.0f);
  SeqState& two = seeded(2, 4, 3, 2.0f);
  const std::vector<LayerCache> two_before = two.caches;

  arch_active_seq() = 1;
  arch_reset_flag() = true;
  prepare_active_seq(active_seq_state(), layers(4));
  EXPECT_FALSE(arch_reset_flag());
  EXPECT_EQ(one.offset, 0);
  for (const LayerCache& c : one.caches) EXPECT_TRUE(empty(c));

  EXPECT_EQ(two.offset, 3);
  expect_same_handles(two.caches, two_before);
}

TEST_F(SeqStateTest, NegativeLayerCountFailsAndChangesNothing) {
  SeqState& s = seeded(0, 3, 2, 1.0f);
  const std::vector<LayerCache> before = s.caches;
  EXPECT_THROW(prepare_active_seq(s, layers(-1)), std::length_error);
  EXPECT_EQ(s.offset, 2);
  expect_same_handles(s.caches, before);
}

TEST_F(SeqStateTest, RestoreGivesBackTheSavedHandlesAndOffset) {
  SeqState& s = seeded(3, 4, 5, 1.0f);
  const std::vector<LayerCache> at_save = s.caches;

  std::shared_ptr<ArchCacheSnapshot> snap = save_seq_snapshot();
  const auto* own = dynamic_cast<const LayerCacheSnap*>(snap.get());
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->offset, 5);
  expect_same_handles(own->caches, at_save);

  uint64_t sum = 0;
  for (const LayerCache& c : at_save) {
    for (const auto* f : {&c.conv_state, &c.recurrent_state, &c.keys, &c.values}) {
      if (*f) sum += (*f)->nbytes();
    }
  }
  // Two linear layers: window 3x24 bfloat16 and state 4x8x8 float32; two full layers: keys
  // and values 2x5x8 float32 each.
  EXPECT_EQ(sum, 2u * (3 * 24 * 2 + 4 * 8 * 8 * 4) + 2u * 2 * (2 * 5 * 8 * 4));
  EXPECT_EQ(snap->bytes, sum);

  // Run on: the layers replace their fields, the keys grow by two tokens.
  for (size_t i = 0; i < s.caches.size(); ++i) {
    LayerCache& c = s.caches[i];
    if (c.keys) {
      c.keys = mx::concatenate({*c.keys, filled({1, 2, 2, 8}, 50.0f)}, 2);
      c.values = mx::concatenate({*c.values, filled({1, 2, 2, 8}, 60.0f)}, 2);
    } else {
      c.conv_state = filled({1, 3, 24}, 70.0f, mx::bfloat16);
      c.recurrent_state = filled({1, 4, 8, 8}, 80.0f);
    }
  }
  s.offset = 7;
  // The snapshot still holds the shorter histories.
  EXPECT_EQ(own->caches[1].keys->shape(2), 5);
  EXPECT_EQ(s.caches[1].keys->shape(2), 7);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("restore " + std::to_string(round));
    restore_seq_snapshot(snap);
    EXPECT_EQ(s.offset, 5);
    expect_same_handles(s.caches, at_save);
    s.offset = 99;  // run on again before the next restore
    s.caches.resize(1);
  }
  EXPECT_EQ(own->offset, 5);
  expect_same_handles(own->caches, at_save);
}

TEST_F(SeqStateTest, PairActsOnTheActiveIdOnly) {
  seeded(1, 2, 4, 1.0f);
  std::shared_ptr<ArchCacheSnapshot> snap = save_seq_snapshot();

  seeded(2, 2, 1, 9.0f);
  const std::vector<LayerCache> two = active_seq_state().caches;
  restore_seq_snapshot(snap);  // onto id 2: now a copy of id 1's state
  EXPECT_EQ(active_seq_state().offset, 4);
  expect_same_handles(active_seq_state().caches, static_cast<LayerCacheSnap&>(*snap).caches);

  arch_active_seq() = 1;
  EXPECT_EQ(active_seq_state().offset, 4);
  EXPECT_NE(active_seq_state().caches[1].keys->id(), two[1].keys->id());
}

TEST_F(SeqStateTest, SavingAnUnseenIdGivesAnEmptySnapshot) {
  arch_active_seq() = 42;
  std::shared_ptr<ArchCacheSnapshot> snap = save_seq_snapshot();
  ASSERT_EQ(seq_state_map().count(42), 1u);
  const auto& own = static_cast<const LayerCacheSnap&>(*snap);
  EXPECT_TRUE(own.caches.empty());
  EXPECT_EQ(own.offset, 0);
  EXPECT_EQ(snap->bytes, 0u);

  SeqState& s = active_seq_state();
  s.caches = history(3, 2, 1.0f);
  s.offset = 2;
  restore_seq_snapshot(snap);
  EXPECT_TRUE(s.caches.empty());
  EXPECT_EQ(s.offset, 0);
  prepare_active_seq(s, layers(3));
  EXPECT_EQ(s.caches.size(), 3u);
}

// Another family's snapshot, as one kept across a reload would be.
struct ForeignSnap : ArchCacheSnapshot {
  std::vector<mx::array> keys;
};

TEST_F(SeqStateTest, SnapshotOfAnotherTypeIsRefusedAndChangesNothing) {
  SeqState& s = seeded(5, 2, 3, 1.0f);
  const std::vector<LayerCache> before = s.caches;

  auto foreign = std::make_shared<ForeignSnap>();
  foreign->keys.push_back(filled({1, 2, 3, 8}, 0.0f));
  foreign->bytes = 192;
  for (const std::shared_ptr<ArchCacheSnapshot>& snap :
       {std::shared_ptr<ArchCacheSnapshot>(foreign), std::shared_ptr<ArchCacheSnapshot>()}) {
    try {
      restore_seq_snapshot(snap);
      ADD_FAILURE() << "restored a foreign snapshot";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "qwen35: cannot restore a snapshot of another model");
    }
  }
  EXPECT_EQ(s.offset, 3);
  expect_same_handles(s.caches, before);

  // Refused before any lookup: an id seen for the first time gets no state from it.
  arch_active_seq() = 6;
  EXPECT_THROW(restore_seq_snapshot(foreign), std::runtime_error);
  EXPECT_EQ(seq_state_map().count(6), 0u);

  // Through the engine's door, once the pair is installed.
  register_forward_snapshot_once();
  EXPECT_THROW(arch_restore(foreign), std::runtime_error);
}

TEST_F(SeqStateTest, PairIsInstalledAgainAfterEveryLoadClearsIt) {
  ASSERT_FALSE(arch_has_snapshot_fns());
  EXPECT_EQ(arch_snapshot(), nullptr);

  seeded(8, 2, 4, 1.0f);
  for (int load = 0; load < 3; ++load) {
    SCOPED_TRACE("load " + std::to_string(load));
    arch_register_snapshot_fns(nullptr, nullptr);  // what every model load does
    ASSERT_FALSE(arch_has_snapshot_fns());
    register_forward_snapshot_once();  // the first forward after the load
    ASSERT_TRUE(arch_has_snapshot_fns());
    std::shared_ptr<ArchCacheSnapshot> snap = arch_snapshot();
    const auto* own = dynamic_cast<const LayerCacheSnap*>(snap.get());
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->offset, 4);

    active_seq_state().offset = 10;
    arch_restore(snap);
    EXPECT_EQ(active_seq_state().offset, 4);
  }

  // Later forwards of the same load keep the installed pair instead of replacing it.
  struct Marker : ArchCacheSnapshot {};
  arch_register_snapshot_fns([] { return std::make_shared<Marker>(); },
                             [](std::shared_ptr<ArchCacheSnapshot>) {});
  register_forward_snapshot_once();
  register_forward_snapshot_once();
  std::shared_ptr<ArchCacheSnapshot> kept = arch_snapshot();
  EXPECT_NE(dynamic_cast<const Marker*>(kept.get()), nullptr);
}

}  // namespace
}  // namespace quon::qwen35
