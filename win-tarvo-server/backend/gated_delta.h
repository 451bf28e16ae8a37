// The gated delta rule of a linear-attention layer over one time segment, on the CPU, and the
// fork-join pool its heads are spread over.
//
// Sums over Dk run in a fixed order, so a head gives the same bits inline and on the pool:
// entries i < Dk - Dk % 8 go to lane i % 8 by fused multiply-adds in order, the eight lanes are
// added pairwise (0+4, 1+5, 2+6, 3+7, then a+c, b+d, then the halves), and the remaining entries
// are fused onto that total in order.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "tensor/tensor.h"

namespace quon {

// q, k [1, T, Hk, Dk], v [1, T, Hv, Dv], g, beta [1, T, Hv], state [1, Hv, Dv, Dk] in any
// floating type; returns (y [1, T, Hv, Dv] in dtype, new state in float32), lazily. Value head h
// reads key head h / (Hv / Hk). Shapes that disagree raise "gated_delta_cpu: ...".
std::vector<::tensor::array> gated_delta_cpu(const ::tensor::array& q, const ::tensor::array& k,
                                             const ::tensor::array& v, const ::tensor::array& g,
                                             const ::tensor::array& beta,
                                             const ::tensor::array& state, int Hk, int Hv,
                                             ::tensor::Dtype dtype);

// Calls fn(i) once for every i in [0, n) on the calling thread and the pool's workers (the
// hardware concurrency less one), and returns when all calls finished. One job at a time.
void parallel_for(int n, const std::function<void(int)>& fn);

namespace cpu {

// T·Dk·Dv above this spreads the heads over the pool; at or below it, over the framework's.
inline constexpr int64_t kGdnInlineMax = 0xFFFFF;

// One value head over T steps; S (Dv × Dk, row j a value channel) is updated in place. Strides
// are floats between consecutive time steps.
void gated_delta_head(const float* q, const float* k, const float* v, const float* g,
                      const float* beta, float* y, float* S, int T, int Dk, int Dv,
                      int64_t qk_stride, int64_t vy_stride, int64_t gb_stride);
// The same with the state read from S_in (rows of Dk floats, as S) and written to S: the same
// bits as copying S_in to S first and updating S in place. S_in may be S.
void gated_delta_head_from(const float* q, const float* k, const float* v, const float* g,
                           const float* beta, float* y, const float* S_in, float* S, int T, int Dk,
                           int Dv, int64_t qk_stride, int64_t vy_stride, int64_t gb_stride);

// gated_delta_head_from for one step (T == 1), with S written by streaming stores that bypass
// the caches (a batch's states are read once a step and not again until the next): the same
// bits. S_in may be S. Falls back to gated_delta_head_from where Dk is not a multiple of 8
// or above 512, or S is not 32-byte aligned.
void gated_delta_step_streamed(const float* q, const float* k, const float* v, const float* g,
                               const float* beta, float* y, const float* S_in, float* S, int Dk,
                               int Dv);

class GatedDeltaCpu : public ::tensor::Primitive {
 public:
  GatedDeltaCpu(int Hk, int Hv);
  void eval_cpu(const std::vector<::tensor::array>& inputs,
                std::vector<::tensor::array>& outputs) override;
  void eval_gpu(const std::vector<::tensor::array>& inputs,
                std::vector<::tensor::array>& outputs) override;
  const char* name() const override { return "GatedDeltaCpu"; }
  bool is_equivalent(const ::tensor::Primitive& other) const override;

 private:
  int Hk_;
  int Hv_;
};

}  // namespace cpu

namespace detail {
// Jobs that ran on the pool rather than inline (tests).
int64_t gdn_pooled_jobs();
}  // namespace detail

}  // namespace quon
