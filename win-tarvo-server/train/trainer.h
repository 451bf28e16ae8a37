// The fine-tuning run: loads a model and a chat dataset, trains low-rank adapters (or, in full
// mode, the decoder's projection weights) with AdamW one example per step, and saves the result.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tensor/transforms.h"
#include "win-tarvo-server/foundation/mx.h"
#include "win-tarvo-server/generate/arch_registry.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/model/weight_map.h"
#include "win-tarvo-server/tokenizer/tokenizer.h"
#include "win-tarvo-server/train/adamw.h"
#include "win-tarvo-server/train/dataset.h"
#include "win-tarvo-server/train/lora.h"
#include "win-tarvo-server/train/teacher_cache.h"

namespace quon {

struct TrainConfig {
  std::string model;
  std::string dataset;
  std::string out_dir;
  std::string teacher_cache;  // empty: no distillation
  int32_t lora_rank;
  int32_t steps;
  int32_t max_seq_len;
  float learning_rate;
  float lora_alpha;
  int32_t log_every;  // 0 or less: no step lines
  bool full;
  bool keep_zeros;
  float sparsity_l1;
  float sparsity_group;
  bool include_experts;
};

struct TrainResult {
  bool ok = false;
  int32_t step = 0;  // the current step while the loop runs; afterwards the last one taken
  float loss = 0.0f;
  std::string message;
};

struct QloraTrainCtx {
  ModelConfig config;
  WeightMap weights;
  Tokenizer tokenizer;
  ChatJsonlDataset dataset;
  LoRAState lora;
  std::unique_ptr<TeacherCache> teacher;
  const ArchForwardFn* forward = nullptr;
  std::vector<std::string> train_names;
  std::vector<mx::array> params;
  AdamWState adamw_state;
  AdamWConfig adamw_config;
  mx::ValueAndGradFn grad_fn;
  std::vector<mx::array> keep_masks;
  std::vector<mx::Dtype> param_dtypes;
};

// Gradient checkpointing of the architectures is on for the guard's lifetime.
struct GradCheckpointGuard {
  GradCheckpointGuard();
  ~GradCheckpointGuard();
  GradCheckpointGuard(const GradCheckpointGuard&) = delete;
  GradCheckpointGuard& operator=(const GradCheckpointGuard&) = delete;
};

TrainResult run_qlora_train(const TrainConfig& cfg);

// The chat format and generation prompt the run renders a model folder's examples with.
struct TrainChatFormat {
  ChatFormat format;
  std::string generation_prompt;
};
TrainChatFormat train_chat_format(const std::string& dir);

// False when the dataset is empty after filtering (the reason in `result.message`).
bool qlora_train_prepare(const TrainConfig& cfg, QloraTrainCtx& ctx, TrainResult& result);
bool qlora_train_load_data(const TrainConfig& cfg, QloraTrainCtx& ctx, TrainResult& result);
void qlora_train_bind_lora(QloraTrainCtx& ctx, const TrainConfig& cfg, TrainResult& result);
void qlora_train_run_steps(const TrainConfig& cfg, QloraTrainCtx& ctx, TrainResult& result);
// The loss of example `step` mod N, through the architecture's forward.
mx::array qlora_train_example_loss(QloraTrainCtx& ctx, int32_t step);

}  // namespace quon
