// The Qwen vision tower: pixel patches embedded by a 3-D convolution, a learned 2-D position
// table, pre-norm transformer blocks with full self-attention over all patches, and a merger
// that joins every m x m cell of patches into one row of the language model's width. Every
// number that shapes the tower is read from the checkpoint's tensors on each call.
#pragma once

#include <cstdint>
#include <string>

#include "win-tarvo-server/foundation/mx.h"
#include "win-tarvo-server/media/vision_registry.h"
#include "win-tarvo-server/model/weight_map.h"

namespace quon {

namespace qwen35_vit {

struct TowerGeom {
  int32_t hidden_size = 0;     // D: patch embedding width
  int32_t temporal_patch = 0;  // tp: frames per temporal patch
  int32_t patch_h = 0;
  int32_t patch_w = 0;
  int32_t in_channels = 0;
  int32_t pos_side = 0;  // g: the position table is a g x g grid
  int32_t depth = 0;     // consecutive blocks from 0
  int32_t merge = 0;     // m: patches per side of one merged row
  int32_t num_heads = 16;
};

// pixels float [1, T, H, W, C], channels last; H / ph and W / pw must be multiples of m and at
// most g. `spec` is not consulted. Missing tensors raise "qwen3.5-vit: weight missing: NAME".
VisionEncoderResult forward(const mx::array& pixels, const VisionSpec& spec,
                            const WeightMap& weights);

TowerGeom derive_tower_geom(const WeightMap& weights);
// g of the checkpoint's position table, 0 when it has none: the largest patch grid side the
// tower takes.
int32_t position_table_side(const WeightMap& weights);

// Patch rows [total, D] with their positions added; writes the patch grid T', H', W' and total.
mx::array patch_embed_pos(const mx::array& pixels, const WeightMap& weights, const TowerGeom& geom,
                          int32_t& total, int32_t& t, int32_t& h, int32_t& w);

mx::array run_vit_blocks(const mx::array& x, const WeightMap& weights, const TowerGeom& geom);
// prefix: the block's name stem, "vision_tower.blocks.3" for block 3.
mx::array vit_block(const mx::array& x, const WeightMap& weights, const std::string& prefix,
                    int32_t heads);
mx::array vit_attn(const mx::array& x, const WeightMap& weights, const std::string& prefix,
                   int32_t heads);
mx::array vit_mlp(const mx::array& x, const WeightMap& weights, const std::string& prefix);
mx::array gelu_tanh(const mx::array& x);

// Merged rows [rows, E]; writes the row count T' * (H' / m) * (W' / m).
mx::array spatial_merger(const mx::array& x, const WeightMap& weights, const TowerGeom& geom,
                         int32_t t, int32_t h, int32_t w, int32_t total, int32_t& rows);

const mx::array& vit_weight(const WeightMap& weights, const std::string& name);

}  // namespace qwen35_vit
}  // namespace quon
