// Router weight normalisation and its denominator setting.
#include "win-tarvo-server/stream/moe/moe_routing.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace quon {

int32_t read_moe_denom_k(EnvLookup env) {
  const char* e = env("QETA_MOE_DENOM_K");
  if (e == nullptr) return 0;
  const long long v = std::strtoll(e, nullptr, 10);
  if (v < 0) return 0;
  // Capped before narrowing, so 99999999999 becomes INT32_MAX instead of wrapping.
  return static_cast<int32_t>(std::min<long long>(v, INT32_MAX));
}

int32_t moe_denom_k() {
  // The lambda captures nothing, so it converts to the function pointer that EnvLookup requires.
  static const int32_t value =
      read_moe_denom_k([](const char* name) -> const char* { return std::getenv(name); });
  return value;
}

mx::array moe_topk_weights(const mx::array& probs, const mx::array& order, int32_t k,
                           int32_t denom_k) {
  if (probs.ndim() < 2) {
    throw std::out_of_range("moe_topk_weights: routing probabilities need two dimensions, got " +
                            std::to_string(probs.ndim()));
  }
  const int32_t rows = probs.shape(0);
  const int32_t experts = probs.shape(1);
  const mx::array chosen = mx::take_along_axis(probs, mx::slice(order, {0, 0}, {rows, k}), -1);
  // For a row 0.5, 0.1, 0.2 with k = 2 and denom_k = 4, the width is cut to 3 and the first weight
  // is 0.5 / 0.8, not 0.5 / 0.7. The sum keeps its last axis, so each row is divided by its own
  // total.
  if (k < denom_k) {
    const int32_t width = std::min(experts, denom_k);
    const mx::array top = mx::take_along_axis(probs, mx::slice(order, {0, 0}, {rows, width}), -1);
    return mx::divide(chosen, mx::sum(top, -1, true));
  }
  return mx::divide(chosen, mx::sum(chosen, -1, true));
}

}  // namespace quon
