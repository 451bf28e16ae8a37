// The hybrid family's embedding lookup: gather, then expand the gathered rows.
#include "win-tarvo-server/arch/qwen35/embed.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "win-tarvo-server/arch/qwen35/qlinear.h"
#include "win-tarvo-server/backend/lowbit_kernels.h"
#include "win-tarvo-server/foundation/stage_profiler.h"
#include "win-tarvo-server/generate/engine/vision_splice.h"

namespace quon::qwen35 {
namespace {

const std::string kBase = "language_model.model.embed_tokens";

const mx::array* find(const WeightMap& weights, const std::string& name) {
  auto it = weights.find(name);
  return it == weights.end() ? nullptr : &it->second;
}

// Rows of a packed table, expanded after the gather so that only T rows are ever unpacked.
mx::array dequantized_rows(const mx::array& ids, const mx::array& w, const mx::array& scales,
                           const WeightMap& weights, const ModelConfig& config) {
  int group_size = 0, bits = 0;
  if (auto entry = config.quant_tensors.find(kBase); entry != config.quant_tensors.end()) {
    bits = entry->second.bits;
    group_size = entry->second.group_size;
  } else {
    // The row width is the model's, not anything the ids carry.
    const int64_t words = w.shape(-1), groups = scales.shape(-1);
    try {
      std::tie(group_size, bits) = infer_group_bits(config.hidden_size, words, groups);
    } catch (const std::invalid_argument& e) {
      throw std::runtime_error(kBase + ": " + e.what());
    }
  }
  mx::array rows = mx::take(w, ids, 0);
  mx::array s = mx::take(scales, ids, 0);
  std::optional<mx::array> b;
  if (const mx::array* biases = find(weights, kBase + ".biases")) b = mx::take(*biases, ids, 0);
  // A 1-bit table is always affine: the framework's formats have no 1-bit ternary, and its own
  // 1-bit path may be missing on a device.
  if (bits == 1) return affine1_dequant(rows, s, b, group_size);
  // Nor does the framework know the ternary format; the head's product reads the same words.
  if (bits == 2 && config.quant_mode == "ternary") return ternary_rows(rows, s, group_size);
  return mx::dequantize(rows, s, b, group_size, bits, config.quant_mode);
}

}  // namespace

mx::array ternary_rows(const mx::array& w, const mx::array& scales, int group_size) {
  const int rows = w.shape(0), words = w.shape(1);
  std::vector<int64_t> place(16);
  for (int i = 0; i < 16; ++i) place[i] = int64_t{1} << (2 * i);
  const mx::array codes =
      mx::remainder(mx::floor_divide(mx::reshape(mx::astype(w, mx::int64), {rows, words, 1}),
                                     mx::array(place.data(), {1, 1, 16}, mx::int64)),
                    mx::array(int64_t{4}, mx::int64));
  const std::vector<float> levels{-1.0f, 0.0f, 1.0f, 0.0f};
  const mx::array t = mx::reshape(
      mx::take(mx::array(levels.data(), {4}, mx::float32), mx::astype(codes, mx::int32), 0),
      {rows, -1, group_size});
  const mx::array s = mx::expand_dims(mx::astype(scales, mx::float32), -1);
  return mx::astype(mx::reshape(mx::multiply(t, s), {rows, words * 16}), scales.dtype());
}

mx::array embed_rows(const mx::array& ids, const WeightMap& weights, const ModelConfig& config) {
  const mx::array* w = find(weights, kBase + ".weight");
  if (w == nullptr) throw std::runtime_error("weight missing: " + kBase + ".weight");
  const mx::array* scales = find(weights, kBase + ".scales");
  return scales == nullptr ? mx::take(*w, ids, 0)
                           : dequantized_rows(ids, *w, *scales, weights, config);
}

mx::array embed_lookup(const mx::array& tokens, const WeightMap& weights,
                       const ModelConfig& config) {
  const mx::array ids = tokens.dtype() == mx::int32 ? tokens : mx::astype(tokens, mx::int32);
  mx::array e = embed_rows(ids, weights, config);
  if (const VisionSplice* vision = g_vision_fwd) {
    const mx::array& f = vision->rows;
    const int n = f.shape(0), d = f.shape(1);
    // The framework clamps indices, so a stale position would silently overwrite the last
    // token's row with an image row instead of failing.
    const int rows = e.shape(0);
    for (int32_t p : vision->positions) {
      if (p < 0 || p >= rows) {
        throw std::runtime_error("image row position " + std::to_string(p) + " outside the " +
                                 std::to_string(rows) + " embedding rows");
      }
    }
    const mx::array at(vision->positions, {static_cast<int>(vision->positions.size())}, mx::int32);
    e = mx::scatter(e, at, mx::reshape(f, {n, 1, d}), 0);
  }
  prof::mark("embed", {e});
  return e;
}

}  // namespace quon::qwen35
