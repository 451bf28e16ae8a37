/*
 * Multiplies rows by a weight found by name, in whichever stored form the map holds. qlinear tries
 * lowrank_linear first, then fetches the packed tensors through weight, settles bits and group
 * size, picks a product and adds the active adapter's delta; mlp_block is three such calls.
 */
#include "win-tarvo-server/arch/qwen38/qlinear.h"

#include <stdexcept>

#include "win-tarvo-server/arch/quant_shape.h"
#include "win-tarvo-server/backend/qmm_packed.h"
#include "win-tarvo-server/train/lora.h"

namespace quon {

std::optional<mx::array> lowrank_linear(const mx::array& x, const WeightMap& weights,
                                        const std::string& base) {
  auto a = weights.find(base + ".lr_a");
  if (a == weights.end()) return std::nullopt;
  const mx::array& b = weights.at(base + ".lr_b");
  // The narrow factor first: r (in + out) multiplications a row instead of in · out.
  return mx::matmul(mx::matmul(x, mx::transpose(b, {1, 0})), mx::transpose(a->second, {1, 0}));
}

namespace qwen38 {

const mx::array& weight(const WeightMap& weights, const std::string& name) {
  // The reference points into the map, so it lasts only as long as the entry.
  auto it = weights.find(name);
  if (it == weights.end()) throw std::runtime_error("weight missing: " + name);
  return it->second;
}

QuantParams infer_quant_params(int64_t Wp, int64_t G, int64_t in) {
  // The argument order differs: the input width comes first here. 256 words and 32 scales for 2048
  // inputs give 256 * 32 / 2048 = 4 bits and groups of 64.
  const QuantShape s = infer_quant_shape(in, Wp, G);
  return {s.bits, s.group_size};
}

mx::array qlinear(const mx::array& x, const WeightMap& weights, const std::string& base,
                  const ModelConfig& config) {
  // Returns before the packed tensors are looked up, so they may be absent.
  if (std::optional<mx::array> r = lowrank_linear(x, weights, base)) return *r;
  const mx::array& w = weight(weights, base + ".weight");
  const mx::array& scales = weight(weights, base + ".scales");
  QuantParams qp;
  if (auto spec = config.quant_tensors.find(base); spec != config.quant_tensors.end()) {
    qp = {spec->second.bits, spec->second.group_size};
  } else {
    try {
      qp = infer_quant_params(w.shape(-1), scales.shape(-1), x.shape(-1));
    } catch (const std::invalid_argument& e) {
      // Rethrown with the layer's name, which the shape rule does not know.
      throw std::runtime_error(base + ": " + e.what());
    }
  }
  std::optional<mx::array> biases;
  if (auto b = weights.find(base + ".biases"); b != weights.end()) biases = b->second;
  const bool ternary = config.quant_mode == "ternary";
  // The fifth argument of quantized_matmul marks w as transposed, since it is stored as [out, in].
  mx::array y = (ternary && qp.bits == 2) || (!ternary && qp.bits == 1)
                    ? qmm_packed(x, w, scales, biases, qp.group_size, qp.bits, ternary)
                    : mx::quantized_matmul(x, w, scales, biases, true, qp.group_size, qp.bits,
                                           config.quant_mode);
  const LoRAState* lora = lora_active();
  if (lora != nullptr && lora->has(base)) y = mx::add(y, lora_delta_for(x, lora, base));
  return y;
}

mx::array mlp_block(const mx::array& x, const WeightMap& weights, const std::string& prefix,
                    const ModelConfig& config) {
  // Built first, so a missing MLP is reported under up_proj.
  const mx::array up = qlinear(x, weights, prefix + ".up_proj", config);
  const mx::array gate = qlinear(x, weights, prefix + ".gate_proj", config);
  const mx::array h = mx::multiply(mx::multiply(gate, mx::sigmoid(gate)), up);
  return qlinear(h, weights, prefix + ".down_proj", config);
}

}  // namespace qwen38
}  // namespace quon
