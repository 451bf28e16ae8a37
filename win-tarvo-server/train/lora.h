// Low-rank adapters: one adapter set for a loaded model, the calling thread's active set that the
// linear layers consult, the deltas they add, and the choice and creation of fresh adapters.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "win-tarvo-server/foundation/mx.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/model/weight_map.h"

namespace quon {

struct LoRAState {
  int32_t rank = 16;
  float alpha = 32.0f;               // deltas are scaled by alpha / rank
  std::vector<std::string> targets;  // module names (weight names without ".weight")
  std::unordered_map<std::string, mx::array> lora_a;  // in x r, or E x in x r for stacked experts
  std::unordered_map<std::string, mx::array> lora_b;  // r x out, or E x r x out

  // Both maps hold the module name.
  bool has(const std::string& name) const;
  // For each target in order: its A, then its B (handles, not copies).
  std::vector<mx::array> trainable_arrays() const;
  // For each target in order: name + ".lora_a", then name + ".lora_b".
  std::vector<std::string> trainable_names() const;

  // The candidate module names of the model's layers.
  static std::vector<std::string> target_keys(const ModelConfig& config, bool include_experts);
  // Rebuilds the set: every candidate the weight map holds gets a He-normal A and a zero B, both
  // float32.
  void init(const WeightMap& weights, const ModelConfig& config, int32_t rank, float alpha,
            bool include_experts);
};

// The calling thread's active adapter set (not owned); null unless fine-tuning set one.
LoRAState* lora_active();
void lora_set_active(LoRAState* state);

// While a set is installed on the calling thread, the name of every target whose delta a forward
// adds goes into it: a target the model's forward never reads would get no gradient at all.
// Null stops the recording.
void lora_record_reads(std::unordered_set<std::string>* into);

// x A B * alpha / rank for the module's pair; the scalar 0 of x's type when there is none.
mx::array lora_delta_for(const mx::array& x, const LoRAState* state, const std::string& name);
// The stacked experts' delta for the routed expert ids `idx`: x (... x 1 x 1 x in) gives
// ... x k x 1 x out; the scalar 0 of x's type when the set has no pair for the name.
mx::array lora_expert_delta(const mx::array& x, const LoRAState* state, const std::string& name,
                            const mx::array& idx);

// (in_dim, out_dim) of the linear map stored under name + ".weight", quantised or plain. A
// quantised tensor's group size is its entry in the configuration's per-tensor settings, else the
// configured group when its words fit that at a supported bit width, else the one its words and
// scales alone give (the first bit width, from 1 up, whose groups are 32, 64 or 128 wide).
std::pair<int32_t, int32_t> lora_proj_dims(const WeightMap& weights, const ModelConfig& config,
                                           const std::string& name);

}  // namespace quon
