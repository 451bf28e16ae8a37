// Low-rank, dense and packed products of the hybrid family's weights.
#include "win-tarvo-server/arch/qwen35/qlinear.h"

#include <optional>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "win-tarvo-server/arch/quant_shape.h"
#include "win-tarvo-server/backend/qmm_packed.h"
#include "win-tarvo-server/train/lora.h"

namespace quon::qwen35 {
namespace {

const mx::array* find(const WeightMap& weights, const std::string& name) {
  auto it = weights.find(name);
  return it == weights.end() ? nullptr : &it->second;
}

// The group size and bits of `prefix`'s weight. A per-tensor entry is the checkpoint's own word
// and wins over what the shapes suggest; shapes that suggest no format throw invalid_argument.
std::pair<int32_t, int32_t> group_bits_of(const mx::array& x, const mx::array& w,
                                          const mx::array& scales, const std::string& prefix,
                                          const ModelConfig& config) {
  if (auto entry = config.quant_tensors.find(prefix); entry != config.quant_tensors.end()) {
    return {entry->second.group_size, entry->second.bits};
  }
  return infer_group_bits(x.shape(-1), w.shape(-1), scales.shape(-1));
}

mx::array quantized(const mx::array& x, const mx::array& w, const mx::array& scales,
                    const WeightMap& weights, const std::string& prefix,
                    const ModelConfig& config) {
  int group_size = 0, bits = 0;
  try {
    std::tie(group_size, bits) = group_bits_of(x, w, scales, prefix, config);
  } catch (const std::invalid_argument& e) {
    throw std::runtime_error(prefix + ": " + e.what());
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

// The format of `prefix`'s weight when it takes the framework's plain affine product with no
// low-rank pair, adapter delta or bias on top (a part of a grouped product); nullopt otherwise.
std::optional<std::pair<int, int>> plain_affine_format(const mx::array& x, const WeightMap& weights,
                                                       const std::string& prefix,
                                                       const ModelConfig& config) {
  if (config.quant_mode != "affine" || find(weights, prefix + ".lr_a") != nullptr ||
      find(weights, prefix + ".bias") != nullptr) {
    return std::nullopt;
  }
  const mx::array* w = find(weights, prefix + ".weight");
  const mx::array* scales = find(weights, prefix + ".scales");
  if (w == nullptr || scales == nullptr || w->ndim() != 2 || scales->ndim() != 2) {
    return std::nullopt;
  }
  const LoRAState* lora = lora_active();
  if (lora != nullptr && lora->has(prefix)) return std::nullopt;
  int group_size = 0, bits = 0;
  try {
    std::tie(group_size, bits) = group_bits_of(x, *w, *scales, prefix, config);
  } catch (const std::invalid_argument&) {
    return std::nullopt;  // the one-product path reports it
  }
  // 1-bit weights go to the packed kernel; formats the framework refuses are reported by the
  // one-product path.
  const bool format = (group_size == 32 || group_size == 64 || group_size == 128) && bits >= 2 &&
                      bits <= 8 && bits != 7;
  if (!format) return std::nullopt;
  return std::make_pair(group_size, bits);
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

std::vector<mx::array> qlinear_group(const mx::array& x, const WeightMap& weights,
                                     const std::vector<std::string>& prefixes,
                                     const ModelConfig& config) {
  std::vector<std::optional<mx::array>> out(prefixes.size());
  // A decode step's rows (one sequence's, or a continuous batch's): a prompt's products keep
  // their own nodes.
  if (x.ndim() == 2 && x.shape(0) >= 1 && x.shape(0) <= kGroupRows && prefixes.size() > 1) {
    std::vector<std::optional<std::pair<int, int>>> formats;
    formats.reserve(prefixes.size());
    for (const std::string& p : prefixes)
      formats.push_back(plain_affine_format(x, weights, p, config));
    std::vector<bool> done(prefixes.size(), false);
    for (size_t i = 0; i < prefixes.size(); ++i) {
      if (done[i] || !formats[i]) continue;
      std::vector<size_t> members;
      std::vector<mx::QuantizedWeights> ws;
      for (size_t j = i; j < prefixes.size() && ws.size() < 8; ++j) {
        if (done[j] || formats[j] != formats[i]) continue;
        members.push_back(j);
        std::optional<mx::array> biases;
        if (const mx::array* b = find(weights, prefixes[j] + ".biases")) biases = *b;
        ws.push_back({*find(weights, prefixes[j] + ".weight"),
                      *find(weights, prefixes[j] + ".scales"), biases});
      }
      if (members.size() < 2) continue;
      std::vector<mx::array> ys =
          mx::quantized_matmul_group(x, ws, formats[i]->first, formats[i]->second, "affine");
      for (size_t m = 0; m < members.size(); ++m) {
        out[members[m]] = ys[m];
        done[members[m]] = true;
      }
    }
  }
  std::vector<mx::array> ys;
  ys.reserve(prefixes.size());
  for (size_t i = 0; i < prefixes.size(); ++i) {
    ys.push_back(out[i] ? *out[i] : qlinear(x, weights, prefixes[i], config));
  }
  return ys;
}

}  // namespace quon::qwen35
