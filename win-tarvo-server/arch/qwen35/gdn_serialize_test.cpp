// The linear-attention layers' state as snapshot names: which layers and fields appear, a
// missing name emptying its field, and the round trip through the boundary snapshot files.
#include "win-tarvo-server/arch/qwen35/gdn_serialize.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "testkit/temp_home.h"
#include "win-tarvo-server/runtime/state/boundary_store.h"

namespace quon::qwen35 {
namespace {

// 12 layers: every fourth full attention, and 12 itself past the list (full attention too).
ModelConfig hybrid(int layers = 12) {
  // The list gets 11 entries whatever the layer count, so layers 3 and 7 are full attention and 0,
  // 1, 2, 4, 5, 6, 8, 9 and 10 are linear. hybrid(3) thus has linear layers only.
  ModelConfig c;
  c.num_hidden_layers = layers;
  for (int i = 0; i < 11; ++i) {
    c.layer_types.push_back(i % 4 == 3 ? "full_attention" : "linear_attention");
  }
  return c;
}

// Fills the shape with base, base + 1, base + 2 and so on, then converts. Different bases make the
// arrays of different layers differ, so a mix-up between layers shows.
mx::array filled(mx::Shape shape, float base, mx::Dtype dt) {
  int n = 1;
  for (int d : shape) n *= d;
  return mx::astype(mx::reshape(mx::add(mx::arange(0, n, mx::float32), mx::array(base)), shape),
                    dt);
}

// Layer i: linear layers get a window (bfloat16) and a state (float32) except for the gaps
// asked for; full-attention layers get keys and values.
std::vector<LayerCache> caches(const ModelConfig& c, const std::vector<int>& no_conv,
                               const std::vector<int>& no_state) {
  auto in = [](const std::vector<int>& v, int i) {
    return std::find(v.begin(), v.end(), i) != v.end();
  };
  // Every record starts with all four fields absent, so a layer listed as a gap simply keeps its
  // empty field.
  std::vector<LayerCache> out(static_cast<size_t>(c.num_hidden_layers));
  for (int i = 0; i < c.num_hidden_layers; ++i) {
    LayerCache& l = out[static_cast<size_t>(i)];
    if (c.layer_type(i) == "linear_attention") {
      if (!in(no_conv, i)) l.conv_state = filled({1, 3, 40}, 100.0f * i, mx::bfloat16);
      if (!in(no_state, i)) l.recurrent_state = filled({1, 4, 8, 8}, 0.5f * i, mx::float32);
    } else {
      l.keys = filled({1, 2, 5, 16}, 7.0f * i, mx::float32);
      l.values = filled({1, 2, 5, 16}, -7.0f * i, mx::float32);
    }
  }
  return out;
}

// Two absent fields are equal, and an absent one never equals a present one. Shape and dtype are
// compared before the bytes, which also ensures that both buffers have the same length. The arrays
// must be made contiguous and evaluated before their memory can be read in one run.
bool same(const std::optional<mx::array>& a, const std::optional<mx::array>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (a->shape() != b->shape() || a->dtype() != b->dtype()) return false;
  mx::array x = mx::contiguous(*a), y = mx::contiguous(*b);
  mx::eval({x, y});
  return std::memcmp(x.data<char>(), y.data<char>(), x.nbytes()) == 0;
}

// Keys and values are compared too, so a restore that disturbed a full-attention layer would be
// caught.
bool same_caches(const std::vector<LayerCache>& a, const std::vector<LayerCache>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!same(a[i].conv_state, b[i].conv_state) ||
        !same(a[i].recurrent_state, b[i].recurrent_state) || !same(a[i].keys, b[i].keys) ||
        !same(a[i].values, b[i].values)) {
      return false;
    }
  }
  return true;
}

// The map has no fixed order, hence the sort. It is by character, so "L10.conv" falls between
// "L1.conv" and "L2.conv".
std::vector<std::string> sorted_keys(const GdnStateMap& m) {
  std::vector<std::string> k;
  for (const auto& [name, _] : m) k.push_back(name);
  std::sort(k.begin(), k.end());
  return k;
}

TEST(GdnSerialize, NamesOfThePresentFieldsOfLinearLayers) {
  const ModelConfig c = hybrid();
  // Layer 5 lacks its window and layers 1 and 10 lack their state, so the nine linear layers give
  // 18 - 3 = 15 names.
  const std::vector<LayerCache> in = caches(c, {5}, {1, 10});
  const GdnStateMap m = gdn_serialize_all(in, c);
  EXPECT_EQ(sorted_keys(m),
            (std::vector<std::string>{"L0.conv", "L0.state", "L1.conv", "L10.conv", "L2.conv",
                                      "L2.state", "L4.conv", "L4.state", "L5.state", "L6.conv",
                                      "L6.state", "L8.conv", "L8.state", "L9.conv", "L9.state"}));
  // the cache's own handles, not copies
  EXPECT_EQ(m.at("L4.state").id(), in[4].recurrent_state->id());
  EXPECT_EQ(m.at("L10.conv").id(), in[10].conv_state->id());

  ModelConfig none;
  none.num_hidden_layers = 3;
  // The type must match exactly: a suffix or a capital letter makes a layer not linear. All three
  // caches below hold a window and a state, yet nothing is written, because the configuration
  // decides and not the fields.
  none.layer_types = {"full_attention", "linear_attention_x", "Linear_attention"};
  std::vector<LayerCache> three = caches(hybrid(3), {}, {});
  EXPECT_TRUE(gdn_serialize_all(three, none).empty());
  const std::vector<LayerCache> before = three;
  // The map does hold names for layers 0 to 2, but under this configuration none of them may be
  // applied.
  gdn_restore_all(three, none, m);
  EXPECT_TRUE(same_caches(three, before));
  ModelConfig zero;
  EXPECT_TRUE(gdn_serialize_all({}, zero).empty());
}

TEST(GdnSerialize, RestoreSetsReplacesAndEmptiesByName) {
  const ModelConfig c = hybrid();
  const std::vector<LayerCache> full = caches(c, {}, {});
  // conv without state for layer 2, nothing for layer 4, a stray key of full layer 3
  GdnStateMap m = gdn_serialize_all(full, c);
  // Layers 2 and 4 are full in the target, so these missing names must actively empty fields
  // there.
  m.erase("L2.state");
  m.erase("L4.conv");
  m.erase("L4.state");
  // None of these three may be applied: layer 3 is full attention, "L03." is not the prefix of any
  // layer, and layer 11 lies past the type list and counts as full attention.
  m.emplace("L3.conv", filled({1, 1, 1}, 9.0f, mx::float32));
  m.emplace("L03.state", filled({1, 1, 1}, 9.0f, mx::float32));
  m.emplace("L11.state", filled({1, 1, 1}, 9.0f, mx::float32));
  std::vector<LayerCache> target = caches(c, {0}, {0, 6});  // empty fields get set
  gdn_restore_all(target, c, m);
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    const LayerCache& t = target[static_cast<size_t>(i)];
    const LayerCache& f = full[static_cast<size_t>(i)];
    if (c.layer_type(i) != "linear_attention") {
      EXPECT_TRUE(same(t.keys, f.keys) && same(t.values, f.values));
      EXPECT_FALSE(t.conv_state || t.recurrent_state);
    } else if (i == 4) {
      EXPECT_FALSE(t.conv_state || t.recurrent_state);
    } else {
      EXPECT_TRUE(same(t.conv_state, f.conv_state));
      EXPECT_TRUE(same(t.recurrent_state, i == 2 ? std::nullopt : f.recurrent_state));
    }
  }
  // an empty map empties every linear layer and leaves the full ones
  gdn_restore_all(target, c, {});
  // After the empty map only the keys of layers 3, 7 and 11 are left.
  for (int i = 0; i < 12; ++i) {
    const LayerCache& t = target[static_cast<size_t>(i)];
    EXPECT_FALSE(t.conv_state || t.recurrent_state) << i;
    EXPECT_EQ(t.keys.has_value(), c.layer_type(i) != "linear_attention") << i;
  }
}

TEST(GdnSerialize, OneLayerUnderBareNames) {
  LayerCache l;
  l.conv_state = filled({1, 3, 4}, 1.0f, mx::float32);
  GdnStateMap m = gdn_serialize(l);
  EXPECT_EQ(sorted_keys(m), std::vector<std::string>{"conv"});
  LayerCache r;
  // The target starts with the opposite field filled, so one restore has to both set the window
  // and clear the state.
  r.recurrent_state = filled({1, 1, 2, 2}, 0.0f, mx::float32);
  r.keys = filled({1, 1, 1, 2}, 0.0f, mx::float32);
  gdn_restore(r, m);
  EXPECT_TRUE(same(r.conv_state, l.conv_state));
  EXPECT_FALSE(r.recurrent_state);  // missing "state" empties it
  EXPECT_TRUE(r.keys);              // not a field of these names
  m.emplace("state", filled({1, 1, 2, 2}, 3.0f, mx::float32));
  gdn_restore(r, m);
  EXPECT_TRUE(same(r.recurrent_state, m.at("state")));
}

TEST(GdnSerialize, RoundTripThroughBoundarySnapshotFiles) {
  testkit::TempDir dir("gdn-snap");
  BoundarySnapshotStore store((dir.path() / "snap").string(), 0);
  const ModelConfig c = hybrid();
  struct Case {
    const char* what;
    std::vector<int> no_conv, no_state;
  };
  // The label is also the name the snapshot is saved under, which keeps the cases apart. In the
  // last case all nine linear layers lack both fields, so the map is empty; saving it must still
  // succeed, and loading must return an empty map rather than no result.
  for (const Case& k : std::vector<Case>{
           {"every field", {}, {}},
           {"gaps", {0, 10}, {2, 5, 10}},
           {"nothing yet", {0, 1, 2, 4, 5, 6, 8, 9, 10}, {0, 1, 2, 4, 5, 6, 8, 9, 10}}}) {
    SCOPED_TRACE(k.what);
    const std::vector<LayerCache> saved = caches(c, k.no_conv, k.no_state);
    ASSERT_TRUE(store.save(k.what, 7, gdn_serialize_all(saved, c)));
    std::optional<BoundaryTensors> loaded = store.load(k.what, 7);
    ASSERT_TRUE(loaded.has_value());
    // restored over a cache that had every field, so each empty one must be emptied
    std::vector<LayerCache> restored = caches(c, {}, {});
    // Zeros of the same shape and dtype replace the windows, so a window that matches afterwards
    // can only have come from the loaded snapshot.
    for (LayerCache& l : restored) {
      if (l.conv_state) l.conv_state = mx::zeros({1, 3, 40}, mx::bfloat16);
    }
    gdn_restore_all(restored, c, *loaded);
    EXPECT_TRUE(same_caches(restored, saved));
    // Layer 1 has a window in the first two cases but not in the last, so the dtype is read only
    // when the field exists. It shows that bfloat16 comes back from the files as bfloat16.
    if (saved[1].conv_state) {
      EXPECT_EQ(restored[1].conv_state->dtype(), mx::bfloat16);
    }
  }
}

}  // namespace
}  // namespace quon::qwen35
