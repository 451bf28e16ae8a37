// Folding a trained adapter into its base model's weights and writing a loadable checkpoint.
#pragma once

#include <string>
#include <utility>

#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/model/weight_map.h"
#include "win-tarvo-server/train/lora.h"

namespace quon {

struct FuseConfig {
  std::string base_model;
  std::string adapter_dir;
  std::string out_dir;
};

struct FuseResult {
  bool ok = false;
  std::string message;
};

FuseResult fuse_lora_checkpoint(const FuseConfig& cfg);
// Replaces the target's weights by base + alpha / rank (A B)^T; false when the base lacks them.
bool fuse_one_lora_base(WeightMap& weights, const ModelConfig& config, const LoRAState& lora,
                        const std::string& target);
// (bits, group size) of a packed weight whose unpacked rows are in_dim wide.
std::pair<int, int> fuse_infer_quant(int64_t in_dim, int64_t packed, int64_t groups);
// Copies the configuration, tokenizer and template files and removes stale shards and index.
void fuse_copy_model_sidecars(const std::string& src_dir, const std::string& out_dir);

}  // namespace quon
