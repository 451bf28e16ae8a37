// Low-rank, dense and packed products of the hybrid family's weights.
#include "win-tarvo-server/arch/qwen35/qlinear.h"

#include <optional>
#include <stdexcept>
#include <tuple>

#include "win-tarvo-server/arch/quant_shape.h"
#include "win-tarvo-server/backend/qmm_packed.h"
#include "win-tarvo-server/train/lora.h"

namespace quon::qwen35 {
namespace {

const mx::array* find(const WeightMap& weights, const std::string& name) {
  auto it = weights.find(name);
  return it == weights.end() ? nullptr : &it->second;
}

mx::array quantized(const mx::array& x, const mx::array& w, const mx::array& scales,
                    const WeightMap& weights, const std::string& prefix,
                    const ModelConfig& config) {
  int group_size = 0, bits = 0;
  // A per-tensor entry is the checkpoint's own word and wins over what the shapes suggest.
  if (auto entry = config.quant_tensors.find(prefix); entry != config.quant_tensors.end()) {
    bits = entry->second.bits;
    group_size = entry->second.group_size;
  } else {
    try {
      std::tie(group_size, bits) = infer_group_bits(x.shape(-1), w.shape(-1), scales.shape(-1));
    } catch (const std::invalid_argument& e) {
      throw std::runtime_error(prefix + ": " + e.what());
    }
  }
  std::optional<mx::array> biases;
  if (const mx::array* b = find(weights, prefix + ".biases")) biases = *b;
  const std::string& mode = config.quant_mode;
  // The framework has no ternary format, and its 1-bit affine kernel may be missing on a
  // device: both go to the packed kernel, which routes them further itself.
  const bool ternary = mode == "ternary";
  if ((ternary && bits == 2) || (!ternary && bits == 1)) {
    return qmm_packed(x, w, scales, biases, group_size, bits, ternary);
  }
  return mx::quantized_matmul(x, w, scales, biases, true, group_size, bits, mode);
}

}  // namespace

std::pair<int32_t, int32_t> infer_group_bits(int64_t D, int64_t Pw, int64_t G) {
  const QuantShape qs = infer_quant_shape(D, Pw, G);
  return {qs.group_size, qs.bits};
}

mx::array qlinear(const mx::array& x, const WeightMap& weights, const std::string& prefix,
                  const ModelConfig& config) {
  mx::array y = x;
  if (const mx::array* a = find(weights, prefix + ".lr_a")) {
    // A pair stands for the whole weight: no adapter is trained on top of it.
    const mx::array& b = weights.at(prefix + ".lr_b");
    y = mx::matmul(mx::matmul(x, mx::transpose(b, {1, 0})), mx::transpose(*a, {1, 0}));
  } else {
    const mx::array* w = find(weights, prefix + ".weight");
    if (w == nullptr) throw std::runtime_error("weight missing: " + prefix + ".weight");
    const mx::array* scales = find(weights, prefix + ".scales");
    y = scales == nullptr ? mx::matmul(x, mx::transpose(*w, {1, 0}))
                          : quantized(x, *w, *scales, weights, prefix, config);
    const LoRAState* lora = lora_active();
    if (lora != nullptr && lora->has(prefix)) y = mx::add(y, lora_delta_for(x, lora, prefix));
  }
  if (const mx::array* bias = find(weights, prefix + ".bias")) y = mx::add(y, *bias);
  return y;
}

}  // namespace quon::qwen35
