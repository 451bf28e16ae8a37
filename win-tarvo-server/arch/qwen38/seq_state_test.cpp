// The Qwen 3.8 sequence states: one per engine sequence id, sized to the layer count, emptied by
// the reset flag for the active id only, saved and restored through the engine's pair.
#include <gtest/gtest.h>

#include <memory>

#include "win-tarvo-server/arch/qwen38/seq_state.h"
#include "win-tarvo-server/generate/arch_registry.h"

namespace quon::qwen38 {
namespace {

class Qwen38SeqState : public ::testing::Test {
 protected:
  void SetUp() override {
    seq_state_map().clear();
    arch_reset_flag() = false;
    arch_active_seq() = 0;
    config_.num_hidden_layers = 3;
  }
  void TearDown() override {
    seq_state_map().clear();
    arch_active_seq() = 0;
  }
  ModelConfig config_;
};

TEST_F(Qwen38SeqState, ResetEmptiesOnlyTheActiveIdAndSizingKeepsAFullList) {
  for (uint64_t id : {3u, 7u}) {
    arch_active_seq() = id;
    SeqState& s = active_seq_state();
    prepare_active_seq(s, config_);
    s.layers[1].keys = mx::zeros({1, 2, 4, 8}, mx::float32);
    s.pos = 4;
  }
  // A full list is left alone when no reset is asked, whatever it holds.
  prepare_active_seq(active_seq_state(), config_);
  EXPECT_TRUE(active_seq_state().layers[1].keys.has_value());
  arch_reset_flag() = true;
  prepare_active_seq(active_seq_state(), config_);
  EXPECT_FALSE(arch_reset_flag());
  EXPECT_EQ(seq_state_map()[7].pos, 0);
  EXPECT_EQ(seq_state_map()[7].layers.size(), 3u);
  EXPECT_FALSE(seq_state_map()[7].layers[1].keys.has_value());
  EXPECT_EQ(seq_state_map()[3].pos, 4);
  EXPECT_TRUE(seq_state_map()[3].layers[1].keys.has_value());
  // Another layer count makes every cache empty and keeps the position.
  config_.num_hidden_layers = 2;
  arch_active_seq() = 3;
  prepare_active_seq(active_seq_state(), config_);
  EXPECT_EQ(active_seq_state().layers.size(), 2u);
  EXPECT_FALSE(active_seq_state().layers[1].keys.has_value());
  EXPECT_EQ(active_seq_state().pos, 4);
}

TEST_F(Qwen38SeqState, SnapshotsOfUnseenIdsAndRestoresIntoTwoIds) {
  arch_active_seq() = 11;
  const std::shared_ptr<ArchCacheSnapshot> empty = save_seq_snapshot();
  const auto* e = dynamic_cast<const LayerCacheSnap*>(empty.get());
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->layers.empty());
  EXPECT_EQ(e->pos, 0);
  EXPECT_EQ(seq_state_map().count(11), 1u);

  SeqState& s = active_seq_state();
  prepare_active_seq(s, config_);
  s.layers[0].conv_state = mx::ones({1, 3, 4}, mx::float32);
  s.pos = 10;
  const std::shared_ptr<ArchCacheSnapshot> snap = save_seq_snapshot();
  s.layers[0].conv_state = mx::zeros({1, 3, 4}, mx::float32);
  s.pos = 15;
  for (uint64_t id : {11u, 12u}) {
    arch_active_seq() = id;
    restore_seq_snapshot(snap);
    EXPECT_EQ(active_seq_state().pos, 10);
    EXPECT_EQ(active_seq_state().layers[0].conv_state->id(),
              dynamic_cast<const LayerCacheSnap*>(snap.get())->layers[0].conv_state->id());
  }
  // Each id goes on by itself.
  seq_state_map()[12].pos = 11;
  EXPECT_EQ(seq_state_map()[11].pos, 10);
}

}  // namespace
}  // namespace quon::qwen38
