// Turning a model directory into the weight map every forward pass reads: the checkpoint's
// safetensors files (single or sharded), the MTP sidecar, the convolution layout fix and the
// name aliases, then an optional materialisation pass that Ctrl+C can cancel.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "win-tarvo-server/model/weight_map.h"

namespace quon {

// Never replaces an existing entry: the first source of a name wins.
WeightMap load_weights(const std::string& model_dir);
void load_weights_safetensors(const std::string& model_dir, WeightMap& weights);
// The checkpoint's tensors as load_weights finds them, unevaluated, without progress lines or the
// MTP sidecar: enough to look at names and shapes.
WeightMap checkpoint_tensors(const std::string& model_dir);
void load_weights_shards(const std::vector<std::string>& shards, WeightMap& weights);
void load_weights_mtp(const std::string& model_dir, WeightMap& weights);
int32_t mtp_shift_norms(WeightMap& weights);
int32_t linear_attn_conv1d_to_mlx(WeightMap& weights);
int32_t normalize_keys(WeightMap& weights);
int32_t normalize_keys_alias(WeightMap& weights,
                             const std::vector<std::pair<std::string, mx::array>>& snapshot);
// Evaluates every tensor in batches of 64 unless QETA_NO_PRELOAD is set.
void preload_weights(const WeightMap& weights);

}  // namespace quon
