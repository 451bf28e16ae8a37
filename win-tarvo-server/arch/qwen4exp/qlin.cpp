/*
 * Finds tensors by name and applies them: qlin fetches a layer's parts through weight, which
 * throws on a missing one, and derives the precision from their shapes; norm1p is handed its scale
 * tensor directly.
 */
#include "win-tarvo-server/arch/qwen4exp/qlin.h"

#include <optional>
#include <stdexcept>

namespace quon::qwen4exp {

const mx::array& weight(const WeightMap& weights, const std::string& name) {
  auto it = weights.find(name);
  if (it == weights.end()) throw std::runtime_error("weight missing: " + name);
  return it->second;
}

mx::array qlin(const mx::array& x, const WeightMap& weights, const std::string& name,
               const ModelConfig& config) {
  const mx::array& w = weight(weights, name + ".weight");
  const mx::array& scales = weight(weights, name + ".scales");
  std::optional<mx::array> biases;
  if (auto b = weights.find(name + ".biases"); b != weights.end()) biases = b->second;
  // Each layer carries its own precision, so mixed checkpoints need no per-tensor table.
  const int in = x.shape(-1);
  // With in = 128, 16 packed words give 16 * 32 / 128 = 4 bits, and 2 scales give groups of 64.
  const int bits = w.shape(-1) * 32 / in;
  const int group = in / scales.shape(-1);
  return mx::quantized_matmul(x, w, scales, biases, true, group, bits, config.quant_mode);
}

mx::array norm1p(const mx::array& x, const mx::array& w, float eps, int group) {
  const mx::array w1 = mx::add(mx::array(1.0f, x.dtype()), mx::astype(w, x.dtype()));
  if (group < 1) return mx::fast::rms_norm(x, w1, eps);
  mx::Shape split = x.shape();
  const int C = split.back();
  // With group 16, 64 channels become 4 rows of 16; C must be a multiple of group or the reshape
  // fails.
  split.back() = C / group;
  split.push_back(group);
  const mx::array n = mx::fast::rms_norm(mx::reshape(x, split), std::nullopt, eps);
  return mx::multiply(mx::reshape(n, x.shape()), w1);
}

}  // namespace quon::qwen4exp
