// The installed offload hooks and the raw-buffer CPU product.
#include "tensor/offload.h"

#include <mutex>
#include <stdexcept>
#include <string>

#include "tensor/detail/qmm.h"

namespace tensor {
namespace {
// Hooks are installed at start-up and read during evaluation, which is serialised.
QetaQmmOffload& qmm_hook() {
  // A function-local static is built on first use, so a hook can be installed from another file's
  // static initialiser whatever the initialisation order.
  static QetaQmmOffload f;
  return f;
}
QetaGatherOffload& gather_hook() {
  static QetaGatherOffload f;
  return f;
}
QetaQmmAccepts& qmm_accepts() {
  static QetaQmmAccepts f;
  return f;
}
QetaGatherAccepts& gather_accepts() {
  static QetaGatherAccepts f;
  return f;
}
}  // namespace

// Both functions are replaced together, so a size test belonging to an earlier hook never judges
// products for the new one. Nothing locks here: do not call it during evaluation.
void qeta_set_qmm_offload(QetaQmmOffload fn, QetaQmmAccepts accepts) {
  qmm_hook() = std::move(fn);
  qmm_accepts() = std::move(accepts);
}
void qeta_set_gather_offload(QetaGatherOffload fn, QetaGatherAccepts accepts) {
  gather_hook() = std::move(fn);
  gather_accepts() = std::move(accepts);
}

void qeta_qmm_t_f32_cpu(float* y, const float* x, const uint32_t* w, const float* scales,
                        const float* biases, int32_t M, int32_t N, int32_t K, int32_t G,
                        int32_t bits) {
  // G is tested for being positive first because K % G would divide by zero. With G a multiple of
  // 32 and K of G, each row fills whole 32-bit words at any width.
  if (G <= 0 || G % 32 != 0 || K % G != 0 || (bits < 1 || bits > 8 || bits == 7)) {
    throw std::invalid_argument("[qeta_qmm_t_f32_cpu] unsupported group size " + std::to_string(G) +
                                " or bits " + std::to_string(bits) + ".");
  }
  // The initialiser is positional. The row strides are K * bits / 32 words for w, so 64 columns at
  // 4 bits take 8 words, and K / G entries for scales and biases.
  detail::QmmArgs a{y,      N,      x,       K,     w, static_cast<int64_t>(K) * bits / 32,
                    scales, biases, float32, K / G, M, N,
                    K,      G,      bits};
  detail::qmm_t(a);
}

namespace detail {
const QetaQmmOffload& qmm_offload() { return qmm_hook(); }
const QetaGatherOffload& gather_offload() { return gather_hook(); }
bool qmm_offload_wants(int32_t M, int32_t N, int32_t K, int32_t G, int32_t bits) {
  // An installed hook without a size test accepts everything; without a hook the size test is not
  // even called.
  return qmm_hook() && (!qmm_accepts() || qmm_accepts()(M, N, K, G, bits));
}
bool gather_offload_wants(const int32_t* rows, int32_t run_count, int32_t N, int32_t K, int32_t G,
                          int32_t bits) {
  // `rows` is handed through for the call only, one entry per run, with run_count giving its
  // length.
  return gather_hook() && (!gather_accepts() || gather_accepts()(rows, run_count, N, K, G, bits));
}
}  // namespace detail

}  // namespace tensor
