// Low-rank adapters as the linear layers see them: the calling thread's active adapter set and
// the delta it adds to one projection.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "tensor/tensor.h"

namespace quon {

struct LoRAState {
  int32_t rank = 0;
  float alpha = 0.0f;
  std::unordered_map<std::string, ::tensor::array> a;  // stem -> A [in, r]
  std::unordered_map<std::string, ::tensor::array> b;  // stem -> B [r, out]
  std::vector<std::string> targets;                    // the adapted stems, in training order

  // Both factors exist for the stem (a weight name without ".weight").
  bool has(const std::string& stem) const;
};

// The calling thread's adapter set; null unless fine-tuning installed one on this thread.
LoRAState* lora_active();
void set_lora_active(LoRAState* state);

// (x . A) . B * alpha / rank for the stem's pair, else a zero scalar of x's dtype.
::tensor::array lora_delta_for(const ::tensor::array& x, const LoRAState* state,
                               const std::string& stem);

}  // namespace quon
