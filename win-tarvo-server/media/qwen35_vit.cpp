// The Qwen vision tower.
#include "win-tarvo-server/media/qwen35_vit.h"

#include <cmath>
#include <stdexcept>

#include "tensor/conv.h"
#include "tensor/fast.h"
#include "tensor/transforms.h"

namespace quon::qwen35_vit {
namespace {

// Turns one pixel array into embedding rows for a language model. forward reads the sizes off the
// weight shapes, cuts the pixels into patch rows with positions added, runs the blocks over them
// and merges each m x m cell into one row. Rows stay in the order time, height, width until the
// merger, which needs the t, h, w and total written by patch_embed_pos to rebuild the grid. Sizes
// and blocks rest on tensor names and shapes, so renaming a tensor changes the tower or makes
// vit_weight throw.
constexpr const char* kPatchKernel = "vision_tower.patch_embed.proj.weight";
constexpr const char* kPosTable = "vision_tower.pos_embed.weight";
constexpr float kNormEps = 1e-6f;

// x . W^T + b.
mx::array linear(const mx::array& x, const WeightMap& weights, const std::string& stem) {
  // Weights are stored as [out, in], hence the transpose: with D 64 a qkv weight is [192, 64], and
  // [n, 64] times [64, 192] gives [n, 192]. The bias is required too; a layer without one throws.
  return mx::add(mx::matmul(x, mx::transpose(vit_weight(weights, stem + ".weight"))),
                 vit_weight(weights, stem + ".bias"));
}

mx::array norm(const mx::array& x, const WeightMap& weights, const std::string& stem) {
  return mx::fast::layer_norm(x, vit_weight(weights, stem + ".weight"),
                              vit_weight(weights, stem + ".bias"), kNormEps);
}

}  // namespace

// The reference points into the map, so it holds only while that entry stays there.
const mx::array& vit_weight(const WeightMap& weights, const std::string& name) {
  auto it = weights.find(name);
  if (it == weights.end()) throw std::runtime_error("qwen3.5-vit: weight missing: " + name);
  return it->second;
}

int32_t position_table_side(const WeightMap& weights) {
  auto it = weights.find(kPosTable);
  // A missing table is an answer here, whereas derive_tower_geom throws for it. A scalar has no
  // shape(0) to read.
  if (it == weights.end() || it->second.ndim() < 1) return 0;
  // The table is stored flat, one row per cell: 2304 rows give a side of 48.
  return static_cast<int32_t>(std::sqrt(static_cast<double>(it->second.shape(0))));
}

TowerGeom derive_tower_geom(const WeightMap& weights) {
  TowerGeom g;
  // The kernel is laid out [D, tp, ph, pw, C], channels last like the pixels.
  const mx::array& kernel = vit_weight(weights, kPatchKernel);
  g.hidden_size = kernel.shape(0);
  g.temporal_patch = kernel.shape(1);
  g.patch_h = kernel.shape(2);
  g.patch_w = kernel.shape(3);
  g.in_channels = kernel.shape(4);
  g.pos_side =
      static_cast<int32_t>(std::sqrt(static_cast<double>(vit_weight(weights, kPosTable).shape(0))));
  int32_t depth = 0;
  // Only norm1.weight is probed, so that one name decides whether a block exists; its other
  // tensors are first looked up when the block runs.
  while (weights.count("vision_tower.blocks." + std::to_string(depth) + ".norm1.weight") != 0) {
    ++depth;
  }
  g.depth = depth;
  // The merger's first layer takes m * m joined patches: 256 inputs over D 64 is 4, whose root
  // gives m = 2.
  const int32_t joined = vit_weight(weights, "vision_tower.merger.linear_fc1.weight").shape(1);
  g.merge = static_cast<int32_t>(std::sqrt(static_cast<double>(joined / g.hidden_size)));
  // The head count can't be read from the shapes, since qkv is 3 * D wide for any number of heads.
  // D must be a multiple of it for the reshape in vit_attn.
  g.num_heads = 16;
  return g;
}

mx::array patch_embed_pos(const mx::array& pixels, const WeightMap& weights, const TowerGeom& geom,
                          int32_t& total, int32_t& t, int32_t& h, int32_t& w) {
  mx::array x = pixels;
  if (pixels.shape(1) < geom.temporal_patch) {
    // A still image fills every frame of one temporal patch.
    x = mx::broadcast_to(
        pixels, {1, geom.temporal_patch, pixels.shape(2), pixels.shape(3), pixels.shape(4)});
  }
  // The stride equals the kernel, so patches neither overlap nor leave gaps: 128 x 192 pixels at 4
  // x 4 give a 32 x 48 grid.
  mx::array conv =
      mx::conv3d(x, vit_weight(weights, kPatchKernel),
                 {geom.temporal_patch, geom.patch_h, geom.patch_w}, {0, 0, 0}, {1, 1, 1}, 1);
  t = conv.shape(1);
  h = conv.shape(2);
  w = conv.shape(3);
  total = t * h * w;
  const int32_t d = geom.hidden_size;
  mx::array rows = mx::reshape(conv, {total, d});
  const int32_t g = geom.pos_side;
  // The crop needs the g x g form: with g 16 and w 12, the patch at row 1, column 0 is table row
  // 16 but patch row 12.
  mx::array pos = mx::reshape(vit_weight(weights, kPosTable), {g, g, d});
  // The table is cropped to the grid, never interpolated.
  pos = mx::reshape(mx::slice(pos, {0, 0, 0}, {h, w, d}), {h * w, d});
  // Every temporal patch gets the same positions; nothing added here tells one from another.
  if (t > 1) pos = mx::tile(pos, {t, 1});
  return mx::add(rows, pos);
}

// The two inner constants are double literals, which the framework holds as float32 scalars
// like the single-precision ones, so a float32 input stays float32.
mx::array gelu_tanh(const mx::array& x) {
  // For x = 1 the inner sum is 1.044715, the tanh of its scaled value about 0.682, and the result
  // about 0.841.
  const mx::array inner =
      mx::add(x, mx::multiply(mx::array(0.044715), mx::power(x, mx::array(3.0f))));
  const mx::array t = mx::tanh(mx::multiply(mx::array(0.7978845608028654), inner));
  return mx::multiply(mx::multiply(mx::array(0.5f), x), mx::add(mx::array(1.0f), t));
}

mx::array vit_attn(const mx::array& x, const WeightMap& weights, const std::string& prefix,
                   int32_t heads) {
  const mx::array qkv = linear(x, weights, prefix + ".qkv");
  const int32_t d = x.shape(-1);
  const int32_t hd = d / heads;
  const int32_t n = qkv.shape(0);
  auto part = [&](int32_t k) {
    // Query, key and value lie side by side in the columns: for D 64 they are 0-63, 64-127 and
    // 128-191.
    mx::array p = mx::slice(qkv, {0, k * d}, {n, (k + 1) * d});
    return mx::transpose(mx::reshape(p, {1, n, heads, hd}), {0, 2, 1, 3});
  };
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  mx::array o = mx::fast::scaled_dot_product_attention(part(0), part(1), part(2), scale, "");
  // The heads must move back next to their patch before the reshape, or rows would mix values of
  // different patches.
  o = mx::reshape(mx::transpose(o, {0, 2, 1, 3}), {n, d});
  return linear(o, weights, prefix + ".proj");
}

mx::array vit_mlp(const mx::array& x, const WeightMap& weights, const std::string& prefix) {
  return linear(gelu_tanh(linear(x, weights, prefix + ".linear_fc1")), weights,
                prefix + ".linear_fc2");
}

mx::array vit_block(const mx::array& x, const WeightMap& weights, const std::string& prefix,
                    int32_t heads) {
  // Each sublayer reads a normalised input but is added to the unnormalised one; the MLP already
  // sees the attention's result.
  mx::array y =
      mx::add(x, vit_attn(norm(x, weights, prefix + ".norm1"), weights, prefix + ".attn", heads));
  return mx::add(y, vit_mlp(norm(y, weights, prefix + ".norm2"), weights, prefix + ".mlp"));
}

mx::array run_vit_blocks(const mx::array& x, const WeightMap& weights, const TowerGeom& geom) {
  mx::array y = x;
  for (int32_t i = 0; i < geom.depth; ++i) {
    y = vit_block(y, weights, "vision_tower.blocks." + std::to_string(i), geom.num_heads);
    // Starts each block's work while the next is being built, instead of leaving the whole tower
    // as one pending graph.
    mx::async_eval(y);
  }
  return y;
}

mx::array spatial_merger(const mx::array& x, const WeightMap& weights, const TowerGeom& geom,
                         int32_t t, int32_t h, int32_t w, int32_t total, int32_t& rows) {
  const int32_t d = geom.hidden_size;
  const int32_t m = geom.merge;
  mx::array y = mx::reshape(x, {t, h, w, d});
  // For one temporal patch of 8 x 12 patches and m 2 this is 1 * 4 * 6 = 24.
  rows = t * (h / m) * (w / m);
  // Each patch is normalised on its own before the cells are joined.
  y = norm(mx::reshape(y, {total, d}), weights, "vision_tower.merger.norm");
  y = mx::reshape(mx::reshape(y, {t, h, w, d}), {t, h / m, m, w / m, m, d});
  // Swapping the two middle axes brings a cell's patches together: with w 12 and m 2, the first
  // row joins patches 0, 1, 12 and 13.
  y = mx::reshape(mx::transpose(y, {0, 1, 3, 2, 4, 5}), {rows, m * m * d});
  y = gelu_tanh(linear(y, weights, "vision_tower.merger.linear_fc1"));
  return linear(y, weights, "vision_tower.merger.linear_fc2");
}

VisionEncoderResult forward(const mx::array& pixels, const VisionSpec& /*spec*/,
                            const WeightMap& weights) {
  const TowerGeom geom = derive_tower_geom(weights);
  int32_t total = 0;
  int32_t t = 0;
  int32_t h = 0;
  int32_t w = 0;
  mx::array x = patch_embed_pos(pixels, weights, geom, total, t, h, w);
  x = run_vit_blocks(x, weights, geom);
  int32_t rows = 0;
  mx::array merged = spatial_merger(x, weights, geom, t, h, w, total, rows);
  return VisionEncoderResult{std::move(merged), rows};
}

}  // namespace quon::qwen35_vit
