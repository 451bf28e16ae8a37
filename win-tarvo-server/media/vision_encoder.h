// A second, stand-alone vision encoder over tensors named under "visual_model.": flattened
// patches embedded by a 3-D convolution, transformer blocks with rotary terms inside attention
// (angles supplied by the caller, head width 128), and two mergers. Pure functions of their
// arguments; nothing in the server calls them yet.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "win-tarvo-server/foundation/mx.h"
#include "win-tarvo-server/model/weight_map.h"

namespace yul::vision::vlm {

// Matrices are used as stored: the input multiplies them directly (x . W).
struct VisionBlockWeights {
  mx::array norm1_weight = mx::zeros({1});
  mx::array norm1_bias = mx::zeros({1});
  mx::array qkv_weight = mx::zeros({1});  // [D, 3D]
  mx::array qkv_bias = mx::zeros({1});
  mx::array proj_weight = mx::zeros({1});  // [D, D]
  mx::array proj_bias = mx::zeros({1});
  mx::array norm2_weight = mx::zeros({1});
  mx::array norm2_bias = mx::zeros({1});
  mx::array fc1_weight = mx::zeros({1});  // [D, F]
  mx::array fc1_bias = mx::zeros({1});
  mx::array fc2_weight = mx::zeros({1});  // [F, D]
  mx::array fc2_bias = mx::zeros({1});
};

struct VisionWeights {
  mx::array patch_proj_weight = mx::zeros({1});
  mx::array patch_proj_bias = mx::zeros({1});
  mx::array pos_embed = mx::zeros({1});
  std::vector<VisionBlockWeights> blocks;
  mx::array merger_norm_weight = mx::zeros({1});
  mx::array merger_norm_bias = mx::zeros({1});
  mx::array merger_fc1_weight = mx::zeros({1});  // [F', D]; the input multiplies its transpose
  mx::array merger_fc2_weight = mx::zeros({1});  // [E, F']
};

struct PatchEmbedWeights {
  mx::array proj_weight = mx::zeros({1});  // [embed_dim, temporal_patch, patch, patch, C]
  mx::array proj_bias = mx::zeros({1});
  int32_t patch_size = 14;
  int32_t temporal_patch = 2;
  int32_t in_channels = 3;
  int32_t embed_dim = 0;
};

struct PatchMergerWeights {
  mx::array norm_weight = mx::zeros({1});
  mx::array norm_bias = mx::zeros({1});
  mx::array fc1_weight = mx::zeros({1});
  mx::array fc1_bias = mx::zeros({1});
  mx::array fc2_weight = mx::zeros({1});
  mx::array fc2_bias = mx::zeros({1});
  int32_t merged_dim = 0;  // width of one merged row
};

// The named tensor, or an empty one-dimensional float32 array when it is missing.
mx::array g(const quon::WeightMap& weights, const std::string& name);
// `prefix` ends with ".".
void load_block(VisionBlockWeights& block, const quon::WeightMap& weights,
                const std::string& prefix);
VisionWeights load_vision_model(const quon::WeightMap& weights, int32_t depth);

// pixels: rows of flattened patches (channel, frame, row, column) -> [N, embed_dim].
mx::array patch_embed(const mx::array& pixels, const PatchEmbedWeights& w);
// rows [N, D], angles [N, 128] -> [N, E].
mx::array vision_encode(const mx::array& rows, const mx::array& angles, const VisionWeights& w);
mx::array vision_block(const mx::array& x, const mx::array& angles, const VisionBlockWeights& b);
mx::array vision_attention(const mx::array& x, const mx::array& angles,
                           const VisionBlockWeights& b);
// (a, b, c, d) -> (-c, -d, a, b) along the last axis.
mx::array rotate_half(const mx::array& x);
mx::array layer_norm(const mx::array& x, const mx::array& weight, const mx::array& bias);
mx::array gelu_tanh(const mx::array& x);
mx::array patch_merger(const mx::array& rows, const PatchMergerWeights& w);

}  // namespace yul::vision::vlm
