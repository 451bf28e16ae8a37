// Hooks through which an accelerator may take over quantised products during CPU evaluation,
// and our CPU product on raw f32 buffers for the share it leaves to the CPU.
#pragma once

#include <cstdint>
#include <functional>

namespace tensor {

// x [M, K] f32 row-major, w the N weight rows of K*bits/32 words, scales and biases [N, K/G]
// f32, y [M, N] f32 row-major. Returns true when it filled y; false leaves the product to us.
using QetaQmmOffload = std::function<bool(float* y, const float* x, const uint32_t* w,
                                          const float* scales, const float* biases, int32_t M,
                                          int32_t N, int32_t K, int32_t G, int32_t bits)>;

// One run of rows that share an expert: rows [first_row, first_row + rows) of x and y.
struct QetaGatherRun {
  const uint32_t* w;
  const float* scales;
  const float* biases;
  int32_t first_row;
  int32_t rows;
};

// x holds all rows [total, K], y all outputs [total, N]; the runs tile [0, total) in order.
using QetaGatherOffload =
    std::function<bool(float* y, const float* x, const QetaGatherRun* runs, int32_t run_count,
                       int32_t N, int32_t K, int32_t G, int32_t bits)>;

// Whether the hook would take a product of these sizes, asked before anything is converted or
// gathered for it, so that a product it declines runs exactly as without the hook. Without
// one, every product of the hook's form is handed to it. `rows` holds each run's row count in
// the order the runs would be handed over (one run per expert).
using QetaQmmAccepts =
    std::function<bool(int32_t M, int32_t N, int32_t K, int32_t G, int32_t bits)>;
using QetaGatherAccepts = std::function<bool(const int32_t* rows, int32_t run_count, int32_t N,
                                             int32_t K, int32_t G, int32_t bits)>;

// Installs (or, with an empty function, removes) the hooks.
void qeta_set_qmm_offload(QetaQmmOffload fn, QetaQmmAccepts accepts = {});
void qeta_set_gather_offload(QetaGatherOffload fn, QetaGatherAccepts accepts = {});

// y [M, N] = x [M, K] . W^T for affine rows of W (bits 1-8, biases may be null), on the
// framework's pool with the framework's reduction order.
void qeta_qmm_t_f32_cpu(float* y, const float* x, const uint32_t* w, const float* scales,
                        const float* biases, int32_t M, int32_t N, int32_t K, int32_t G,
                        int32_t bits);

namespace detail {
const QetaQmmOffload& qmm_offload();
const QetaGatherOffload& gather_offload();
// A hook is installed and accepts these sizes.
bool qmm_offload_wants(int32_t M, int32_t N, int32_t K, int32_t G, int32_t bits);
bool gather_offload_wants(const int32_t* rows, int32_t run_count, int32_t N, int32_t K, int32_t G,
                          int32_t bits);
}  // namespace detail

}  // namespace tensor
