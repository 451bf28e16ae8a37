// Full fine-tuning of the decoder projections, the zero-keeping masks, the forward diagnostics of
// a prepared run, and the sidecar copy shared with the fuse.
#pragma once

#include <string>
#include <vector>

#include "win-tarvo-server/train/trainer.h"

namespace quon {

// Names of the decoder's attention and dense MLP projection weights, sorted byte-wise.
std::vector<std::string> full_train_targets(const WeightMap& weights);
void qlora_train_bind_full(QloraTrainCtx& ctx, const TrainConfig& cfg, TrainResult& result);
// arrays[i] *= masks[i] for every i below both lengths.
void trainer_apply_masks(std::vector<mx::array>& arrays, const std::vector<mx::array>& masks);
// One "model.safetensors" with the trained weights in their stored types, plus the sidecars.
void qlora_train_save_full(QloraTrainCtx& ctx, const TrainConfig& cfg);
// Losses of the first example on both forward paths and with a non-zero adapter, and
// next-token log-probabilities of its prefixes beside the full-sequence pass.
void qlora_train_forward_diag(QloraTrainCtx& ctx);

}  // namespace quon
