// Which weight group a tensor name falls into under a layout.
#include "win-tarvo-server/stream/group_keys.h"

#include <gtest/gtest.h>

#include "win-tarvo-server/stream/st_test_util.h"

namespace quon {
namespace {

using sttest::generic_layout;

TEST(LayerGroupKey, GenericLayout) {
  const struct {
    const char* name;
    const char* key;
  } cases[] = {
      {"model.layers.17.mlp.down_proj.weight", "layer.17"},
      {"model.layers.007.self_attn.q_proj.weight", "layer.007"},  // digits kept as written
      {"model.embed_tokens.weight", "embed"},
      {"lm_head.weight", "head"},
      {"model.norm.weight", "norm"},
      {"model.layers.x.weight", "other"},  // no digit after the prefix
      {"model.rotary_emb.inv_freq", "other"},
      {"model.layers.", "other"},  // the prefix itself is no layer
      {"model.layers.3", "layer.3"},
      {"model.layers.12abc.weight", "layer.12"},
      {"model.layer", "other"},  // shorter than the prefix
      {"lm_hea", "other"},
      {"", "other"},
  };
  const LayerLayout layout = generic_layout();
  for (const auto& c : cases) EXPECT_EQ(layer_group_key(c.name, layout), c.key) << c.name;
}

TEST(LayerGroupKey, LayoutVariants) {
  LayerLayout empty;  // the layout of an architecture that cannot stream
  LayerLayout no_dot = generic_layout();
  no_dot.layer_prefix = "model.layers";
  // The head prefix is tested before the norm prefix.
  LayerLayout overlapping = generic_layout();
  overlapping.final_norm = "out";
  overlapping.lm_head = "out.head";
  // A layer prefix that also starts the embedding name: a digit decides.
  LayerLayout shared = generic_layout();
  shared.layer_prefix = "model.";
  shared.embed = "model.embed";
  const struct {
    const LayerLayout* layout;
    const char* name;
    const char* key;
  } cases[] = {
      {&empty, "model.layers.0.w", "other"},     {&empty, "model.embed_tokens.weight", "other"},
      {&empty, "lm_head.weight", "other"},       {&no_dot, "model.layers.5.x", "other"},
      {&overlapping, "out.head.weight", "head"}, {&overlapping, "out.weight", "norm"},
      {&shared, "model.3.w", "layer.3"},         {&shared, "model.embed.weight", "embed"},
  };
  for (const auto& c : cases) EXPECT_EQ(layer_group_key(c.name, *c.layout), c.key) << c.name;
}

}  // namespace
}  // namespace quon
