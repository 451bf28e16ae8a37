// Qwen4Exp sequence states: one per engine id, sized to the layer count, emptied by the reset
// flag, saved and restored whole through the engine's pair, and the pair handed over again after
// every model load.
#include "win-tarvo-server/arch/qwen4exp/seq_state.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "win-tarvo-server/arch/qwen4exp/full_attn.h"
#include "win-tarvo-server/arch/qwen4exp/linear_attn.h"
#include "win-tarvo-server/arch/qwen4exp/testdata/blocks.h"
#include "win-tarvo-server/generate/arch_flags.h"
#include "win-tarvo-server/stream/prepare_weights.h"

namespace quon::qwen4exp {
namespace {

using test_arrays::bytes_of;
using test_arrays::random;

// Every field of every layer as bytes ("-" for an absent one), then the position.
std::vector<std::string> state_bits(const std::vector<LayerCache>& layers, int32_t pos) {
  std::vector<std::string> out;
  for (const LayerCache& c : layers) {
    for (const auto* f :
         {&c.conv_state, &c.recurrent_state, &c.keys, &c.values, &c.ple_conv_state}) {
      out.push_back(f->has_value() ? bytes_of(**f) : "-");
    }
    std::string h;
    for (int64_t id : c.ngram_history) h += std::to_string(id) + ",";
    out.push_back(h);
  }
  out.push_back(std::to_string(pos));
  return out;
}

// Runs the model-load hooks and clears the engine's pair, as a model load does.
void model_load() {
  set_arch_lookup([](const std::string&) { throw std::logic_error("stop"); });
  ModelLoadState st;
  EXPECT_THROW(prepare_model_weights(st), std::logic_error);
  set_arch_lookup(nullptr);
  arch_register_snapshot_fns(nullptr, nullptr);
}

struct OtherSnap : ArchCacheSnapshot {};

class Qwen4ExpSeqState : public ::testing::Test {
 protected:
  void SetUp() override {
    seqs().clear();
    arch_reset_flag() = false;
    arch_active_seq() = 0;
    config_ = blocks::config();
  }
  void TearDown() override {
    seqs().clear();
    arch_active_seq() = 0;
    arch_register_snapshot_fns(nullptr, nullptr);
  }
  ModelConfig config_;
};

TEST_F(Qwen4ExpSeqState, NewIdsResetsAndOtherLayerCounts) {
  arch_active_seq() = 5;
  SeqState& s = active_seq(config_);
  EXPECT_EQ(s.layers.size(), 2u);
  EXPECT_EQ(s.pos, 0);
  EXPECT_FALSE(s.layers[0].keys.has_value());
  EXPECT_TRUE(arch_has_snapshot_fns());
  EXPECT_EQ(&s, &active_seq(config_));  // the same entry on every call

  s.layers[1].keys = mx::zeros({1, 2, 300, 8}, mx::float32);
  s.layers[0].ngram_history = {7, 8};
  s.pos = 300;
  arch_reset_flag() = true;
  SeqState& r = active_seq(config_);
  EXPECT_FALSE(arch_reset_flag());
  EXPECT_EQ(r.pos, 0);
  EXPECT_EQ(r.layers.size(), 2u);
  EXPECT_FALSE(r.layers[1].keys.has_value());
  EXPECT_TRUE(r.layers[0].ngram_history.empty());

  // A model of another depth: fresh caches, the position kept.
  r.layers[0].conv_state = mx::ones({1, 3, 4}, mx::float32);
  r.pos = 12;
  config_.num_hidden_layers = 3;
  SeqState& d = active_seq(config_);
  EXPECT_EQ(d.layers.size(), 3u);
  EXPECT_FALSE(d.layers[0].conv_state.has_value());
  EXPECT_EQ(d.pos, 12);
}

TEST_F(Qwen4ExpSeqState, RestoreBringsBackEveryFieldIntoTheActiveId) {
  if (!blocks::have_torch()) GTEST_SKIP() << "/usr/bin/python3 with numpy and torch not found";
  WeightMap w = blocks::under("la", "L0");
  for (auto& [k, v] : blocks::under("fa", "L1")) w.insert_or_assign(k, v);
  auto run = [&](SeqState& s, int T, uint32_t seed) {
    const mx::array x = random({T, 64}, seed);
    mx::array y = linear_attn(x, w, "L0", config_, s.layers[0]);
    y = mx::add(y, full_attn(x, w, "L1", config_, s.layers[1], s.pos));
    y.eval();
    s.layers[1].ple_conv_state = random({1, 2, 64}, seed + 1);
    s.layers[1].ngram_history = {seed, seed + 1u};
    s.pos += T;
  };
  arch_active_seq() = 1;
  SeqState& one = active_seq(config_);
  run(one, 40, 100);
  const std::vector<std::string> saved = state_bits(one.layers, one.pos);
  const std::shared_ptr<ArchCacheSnapshot> snap = arch_snapshot();
  ASSERT_NE(dynamic_cast<const Snap*>(snap.get()), nullptr);
  EXPECT_GT(snap->bytes, 0u);

  run(one, 10, 200);
  EXPECT_EQ(one.pos, 50);
  EXPECT_NE(state_bits(one.layers, one.pos), saved);
  arch_restore(snap);
  EXPECT_EQ(state_bits(one.layers, one.pos), saved);

  // Restored under another id, the copy lands there and id 1 goes on by itself.
  run(one, 10, 300);
  const std::vector<std::string> one_now = state_bits(one.layers, one.pos);
  arch_active_seq() = 2;
  arch_restore(snap);
  EXPECT_EQ(state_bits(seqs()[2].layers, seqs()[2].pos), saved);
  EXPECT_EQ(state_bits(seqs()[1].layers, seqs()[1].pos), one_now);
}

TEST_F(Qwen4ExpSeqState, PairHandedOverAgainAfterEveryLoad) {
  arch_active_seq() = 3;
  active_seq(config_).pos = 4;
  for (int load = 0; load < 2; ++load) {
    model_load();
    EXPECT_FALSE(arch_has_snapshot_fns());
    // Another family ran first after this load and registered its own pair.
    arch_register_snapshot_fns([] { return std::make_shared<OtherSnap>(); },
                               [](std::shared_ptr<ArchCacheSnapshot>) {});
    active_seq(config_);
    const std::shared_ptr<ArchCacheSnapshot> s = arch_snapshot();
    EXPECT_NE(dynamic_cast<const Snap*>(s.get()), nullptr) << "load " << load;
  }
  // Restoring a snapshot of another type is refused and leaves the state as it was.
  SeqState& s = active_seq(config_);
  s.pos = 9;
  EXPECT_THROW(restore_snapshot(std::make_shared<OtherSnap>()), std::runtime_error);
  EXPECT_EQ(s.pos, 9);
  EXPECT_EQ(s.layers.size(), 2u);
}

}  // namespace
}  // namespace quon::qwen4exp
