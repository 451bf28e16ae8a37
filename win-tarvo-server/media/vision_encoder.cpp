// The stand-alone vision encoder.
#include "win-tarvo-server/media/vision_encoder.h"

#include "tensor/conv.h"
#include "tensor/fast.h"

namespace yul::vision::vlm {
namespace {

// Turns rows of patch embeddings into merged output rows with a transformer written as free
// functions over weight records. The loader fills a record from named tensors; encoding then adds
// positions, runs the blocks in order and finishes with a normalised two-layer projection. The
// patch embedding and the second merger take records of their own and are not called by the
// encoding path, so a caller has to embed pixels before encoding. There is no shared mutable
// state.
constexpr int32_t kHeadDim = 128;

// The order must match the field list in load_block, which pairs the two by index.
const char* const kBlockSuffixes[12] = {
    "norm1.weight",          "norm1.bias",          "attn.qkv.weight",       "attn.qkv.bias",
    "attn.proj.weight",      "attn.proj.bias",      "norm2.weight",          "norm2.bias",
    "mlp.linear_fc1.weight", "mlp.linear_fc1.bias", "mlp.linear_fc2.weight", "mlp.linear_fc2.bias"};

// x . w + b as one fused multiply-add.
mx::array affine(const mx::array& x, const mx::array& w, const mx::array& b) {
  return mx::addmm(b, x, w, 1.0f, 1.0f);
}

}  // namespace

mx::array g(const quon::WeightMap& weights, const std::string& name) {
  auto it = weights.find(name);
  // A missing name is not reported here; the empty array shows up only when a later operation
  // meets its shape.
  if (it != weights.end()) return it->second;
  return mx::zeros({0}, mx::float32);
}

void load_block(VisionBlockWeights& block, const quon::WeightMap& weights,
                const std::string& prefix) {
  mx::array* fields[12] = {&block.norm1_weight, &block.norm1_bias,  &block.qkv_weight,
                           &block.qkv_bias,     &block.proj_weight, &block.proj_bias,
                           &block.norm2_weight, &block.norm2_bias,  &block.fc1_weight,
                           &block.fc1_bias,     &block.fc2_weight,  &block.fc2_bias};
  for (int i = 0; i < 12; ++i) *fields[i] = g(weights, prefix + kBlockSuffixes[i]);
}

VisionWeights load_vision_model(const quon::WeightMap& weights, int32_t depth) {
  VisionWeights w;
  w.patch_proj_weight = g(weights, "visual_model.patch_embed.proj.weight");
  w.patch_proj_bias = g(weights, "visual_model.patch_embed.proj.bias");
  w.pos_embed = g(weights, "visual_model.pos_embed.weight");
  // A depth of 0 or less gives no blocks, and the loop below then does not run either.
  w.blocks.resize(static_cast<size_t>(depth > 0 ? depth : 0));
  for (int32_t i = 0; i < depth; ++i) {
    load_block(w.blocks[static_cast<size_t>(i)], weights,
               "visual_model.blocks." + std::to_string(i) + ".");
  }
  w.merger_norm_weight = g(weights, "visual_model.merger.norm.weight");
  w.merger_norm_bias = g(weights, "visual_model.merger.norm.bias");
  w.merger_fc1_weight = g(weights, "visual_model.merger.linear_fc1.weight");
  w.merger_fc2_weight = g(weights, "visual_model.merger.linear_fc2.weight");
  return w;
}

// Normalises over the last axis with the population variance. The small term under the root keeps
// a constant row finite: its centred values are 0, so the result is just the bias.
mx::array layer_norm(const mx::array& x, const mx::array& weight, const mx::array& bias) {
  const mx::array mean = mx::mean(x, -1, true);
  const mx::array centred = mx::subtract(x, mean);
  const mx::array var = mx::mean(mx::multiply(centred, centred), -1, true);
  const mx::array inv = mx::rsqrt(mx::add(var, mx::array(1e-6f)));
  return mx::add(mx::multiply(mx::multiply(centred, inv), weight), bias);
}

// The tanh approximation of GELU. For x = 1 the inner value is 0.7978846 * 1.044715, about 0.8336,
// whose tanh is about 0.682, giving about 0.841.
mx::array gelu_tanh(const mx::array& x) {
  const mx::array cube = mx::multiply(mx::multiply(x, x), x);
  const mx::array inner =
      mx::multiply(mx::array(0.7978846f), mx::add(x, mx::multiply(mx::array(0.044715f), cube)));
  return mx::multiply(mx::multiply(mx::array(0.5f), x), mx::add(mx::array(1.0f), mx::tanh(inner)));
}

mx::array rotate_half(const mx::array& x) {
  const int nd = x.ndim();
  const int32_t last = x.shape(-1);
  const int32_t h = last / 2;
  mx::Shape lo_start(static_cast<size_t>(nd), 0);
  mx::Shape stop = x.shape();
  mx::Shape hi_start(static_cast<size_t>(nd), 0);
  hi_start.back() = h;
  mx::Shape lo_stop = x.shape();
  lo_stop.back() = h;
  const mx::array first = mx::slice(x, lo_start, lo_stop);
  const mx::array second = mx::slice(x, hi_start, stop);
  return mx::concatenate({mx::negative(second), first}, -1);
}

mx::array vision_attention(const mx::array& x, const mx::array& angles,
                           const VisionBlockWeights& b) {
  const int32_t n = x.shape(0);
  const int32_t d = x.shape(1);
  // The head width is fixed, so the head count follows from the row width: 256 gives two heads. A
  // width that is no multiple of 128 makes the reshape below fail.
  const int32_t heads = d / kHeadDim;
  mx::array qkv = affine(x, b.qkv_weight, b.qkv_bias);
  // [n, 3D] becomes [3, n, heads, 128], so one slice of the leading axis yields the queries, keys
  // or values. The slice keeps that axis at length 1, where it serves as the batch axis for the
  // attention call.
  qkv = mx::transpose(mx::reshape(qkv, {n, 3, heads, kHeadDim}), {1, 0, 2, 3});
  auto part = [&](int32_t k) { return mx::slice(qkv, {k, 0, 0, 0}, {k + 1, n, heads, kHeadDim}); };
  // The added axis, [n, 1, 128], lets every head of a row share the same angles.
  const mx::array c = mx::expand_dims(mx::cos(angles), 1);
  const mx::array s = mx::expand_dims(mx::sin(angles), 1);
  mx::array q = part(0);
  mx::array k = part(1);
  mx::array v = part(2);
  // Component i is mixed with component i + 64 by its angle. Values are left unrotated, so
  // position affects only the attention scores.
  q = mx::add(mx::multiply(q, c), mx::multiply(rotate_half(q), s));
  k = mx::add(mx::multiply(k, c), mx::multiply(rotate_half(k), s));
  q = mx::transpose(q, {0, 2, 1, 3});
  k = mx::transpose(k, {0, 2, 1, 3});
  v = mx::transpose(v, {0, 2, 1, 3});
  // The scale is 1 / sqrt(128) and has to change together with kHeadDim.
  mx::array o = mx::fast::scaled_dot_product_attention(q, k, v, 0.088388346f, "");
  // Brings the heads back next to each other per row; the reshape joins them and drops the batch
  // axis.
  o = mx::reshape(mx::transpose(o, {0, 2, 1, 3}), {n, d});
  return mx::add(mx::matmul(o, b.proj_weight), b.proj_bias);
}

// Each half normalises its input first and adds its result to the unnormalised rows, so the second
// half works on the sum from the first.
mx::array vision_block(const mx::array& x, const mx::array& angles, const VisionBlockWeights& b) {
  const mx::array x1 =
      mx::add(x, vision_attention(layer_norm(x, b.norm1_weight, b.norm1_bias), angles, b));
  mx::array h = layer_norm(x1, b.norm2_weight, b.norm2_bias);
  h = gelu_tanh(mx::add(mx::matmul(h, b.fc1_weight), b.fc1_bias));
  return mx::add(x1, mx::add(mx::matmul(h, b.fc2_weight), b.fc2_bias));
}

mx::array vision_encode(const mx::array& rows, const mx::array& angles, const VisionWeights& w) {
  mx::array x = mx::add(rows, w.pos_embed);
  for (const VisionBlockWeights& b : w.blocks) x = vision_block(x, angles, b);
  x = layer_norm(x, w.merger_norm_weight, w.merger_norm_bias);
  // Unlike the block matrices, the merger matrices are stored output-first, hence the transposes.
  // This merger has no biases.
  x = gelu_tanh(mx::matmul(x, mx::transpose(w.merger_fc1_weight)));
  return mx::matmul(x, mx::transpose(w.merger_fc2_weight));
}

mx::array patch_embed(const mx::array& pixels, const PatchEmbedWeights& w) {
  (void)pixels.shape(0);  // a scalar has no rows
  mx::array x =
      mx::reshape(pixels, {-1, w.in_channels, w.temporal_patch, w.patch_size, w.patch_size});
  // MLX convolutions expect channels last, while the flattened patches store them first.
  x = mx::transpose(x, {0, 2, 3, 4, 1});
  // Stride equals kernel size, so each patch yields exactly one position and the reshape gives one
  // row per patch.
  x = mx::conv3d(x, w.proj_weight, {w.temporal_patch, w.patch_size, w.patch_size}, {0, 0, 0},
                 {1, 1, 1}, 1);
  return mx::reshape(mx::add(x, w.proj_bias), {-1, w.embed_dim});
}

mx::array patch_merger(const mx::array& rows, const PatchMergerWeights& w) {
  // Joins consecutive rows, so rows to be merged must already be neighbours: width 16 with
  // merged_dim 64 joins four.
  mx::array x = mx::reshape(rows, {-1, w.merged_dim});
  x = layer_norm(x, w.norm_weight, w.norm_bias);
  x = gelu_tanh(mx::add(mx::matmul(x, w.fc1_weight), w.fc1_bias));
  return mx::add(mx::matmul(x, w.fc2_weight), w.fc2_bias);
}

}  // namespace yul::vision::vlm
