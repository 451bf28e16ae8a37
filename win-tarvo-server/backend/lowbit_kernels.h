// The two low-bit weight formats the server serves with its own kernels, and everything that
// computes with them.
//
// Affine 1-bit: w is uint32 [N, K/32]; bit b of word j of row n is input 32j + b. scales and
// biases are [N, K/G]; a weight is bit * scale + bias. G is a multiple of 32 dividing K.
// Ternary: w is uint32 [N, K/16]; input 16j + b is the 2-bit code at bits 2b, 2b + 1 of word j
// (lowest pair first), decoded through kTernary = {-1, 0, +1, 0} and multiplied by the group's
// scale; there are no biases. G is a multiple of 16 dividing K.
//
// Order of additions (fixed, so that an output never depends on M, on its row's position or on
// the thread count): within a row the inputs are dealt to eight lanes, input k to lane k % 8.
// Each lane keeps, per group, its own running sums in input order (ternary: d_l += kT·x, affine
// 1-bit: xsum_l += x and xdot_l += bit ? x : 0); group by group, affine 1-bit adds
// fma(scale, xdot_l, bias * xsum_l) to the lane's total and ternary fuses d_l · scale onto it.
// The eight totals are then added pairwise: (0+4, 1+5, 2+6, 3+7), then (a+c, b+d), then the
// two halves. Dequantisation is elementwise and has no order to fix.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "tensor/tensor.h"

namespace quon {

inline constexpr int32_t kTernary[4] = {-1, 0, 1, 0};

// Host kernels over dense row-major float32 buffers. They check nothing: the callers
// (qmm_cpu, affine1_dequant) check the shapes first. Rows are split over the framework's pool.
void affine1_dequant_host(float* out, const uint32_t* w, const float* scales, const float* biases,
                          int rows, int K, int G);
void ternary_dequant_host(float* out, const uint32_t* w, const float* scales, int rows, int K,
                          int G);
void affine1_qmm_host(float* y, const float* x, const uint32_t* w, const float* scales,
                      const float* biases, int M, int N, int K, int G);
void ternary_qmm_host(float* y, const float* x, const uint32_t* w, const float* scales, int M,
                      int N, int K, int G);
// Unused forwarders kept beside the kernels under the names other code knows.
void cpu_qmm(float* y, const float* x, const uint32_t* w, const float* scales, const float* biases,
             int M, int N, int K, int G);
void cpu_qmm_ternary(float* y, const float* x, const uint32_t* w, const float* scales, int M, int N,
                     int K, int G);

// Ternary bits 2 or affine bits 1, then counts one host product; otherwise
// "qmm_dispatch: unsupported bits/ternary".
void qmm_dispatch(float* y, const float* x, const uint32_t* w, const float* scales,
                  const float* biases, int M, int N, int K, int G, int bits, bool ternary);

// Throws "<op>: ..." unless w is [N, K/per_word] and scales (and biases, when given) [N, K/G]
// with G a positive multiple of `multiple` dividing K. per_word is 32 (1-bit) or 16 (ternary).
void check_lowbit_shapes(const char* op, const ::tensor::array& w, const ::tensor::array& scales,
                         const std::optional<::tensor::array>& biases, int K, int G, int per_word,
                         int multiple);

// w [..., words] -> [..., 32 * words] in scales' element type, computed lazily on the CPU.
::tensor::array affine1_dequant(const ::tensor::array& w, const ::tensor::array& scales,
                                const std::optional<::tensor::array>& biases, int G);

// The GPU path. There is no GPU kernel runtime on this build: the runners check K and report
// that the kernel compiler is unavailable.
::tensor::array qmm_dispatch_metal(const ::tensor::array& x, const ::tensor::array& w,
                                   const ::tensor::array& scales,
                                   const std::optional<::tensor::array>& biases, int G);
::tensor::array qmm_dispatch_metal_ternary(const ::tensor::array& x, const ::tensor::array& w,
                                           const ::tensor::array& scales, int G);
::tensor::array affine1_qmm(const ::tensor::array& x, const ::tensor::array& w,
                            const ::tensor::array& scales,
                            const std::optional<::tensor::array>& biases, int G);
std::vector<::tensor::array> qmm_metal_run(const ::tensor::array& x, const ::tensor::array& w,
                                           const ::tensor::array& scales,
                                           const ::tensor::array& biases, int M, int N, int K,
                                           int G);
std::vector<::tensor::array> qmm_metal_run_ternary(const ::tensor::array& x,
                                                   const ::tensor::array& w,
                                                   const ::tensor::array& scales, int M, int N,
                                                   int K, int G);
::tensor::array qmm_metal_sync(const std::vector<::tensor::array>& outputs,
                               const ::tensor::Shape& shape);

}  // namespace quon
