// Training losses as float32 scalar arrays built from framework operations, so that their
// gradients can be taken: the masked next-token cross-entropy, the distillation term towards a
// cached teacher's top-32 distribution, their sum, and a sparsity penalty.
#pragma once

#include <cstdint>
#include <vector>

#include "win-tarvo-server/foundation/mx.h"
#include "win-tarvo-server/train/teacher_cache.h"

namespace quon {

// The constant float32 scalar 0, for examples with nothing to learn.
mx::array train_loss_zero();

// Mean negative log-likelihood of the masked next tokens; logits row t predicts token t + 1.
// Logits of any row count other than the token count are refused (std::runtime_error).
mx::array masked_cross_entropy(const mx::array& logits, const std::vector<int32_t>& tokens,
                               const std::vector<uint8_t>& mask);

// Whether the teacher span [start, start + count) pairs with the example's masked positions,
// which go to `positions`.
bool train_kd_ready(const std::vector<uint8_t>& mask, int token_count, const TeacherCache* cache,
                    int start, int count, std::vector<int32_t>& positions);

// The span's top-32 distributions renormalised per position, and the positions' weights.
void train_kd_gather_probs(const TeacherCache& cache, int start, int count,
                           std::vector<float>& probs, std::vector<float>& weights);

// Weighted mean over the span of the teacher-to-student cross-entropy at the teacher's ids.
mx::array train_kd_kl(const mx::array& logits, const TeacherCache& cache, int start, int count,
                      const std::vector<int32_t>& positions);

// Cross-entropy, plus the distillation term when the span is usable: its positions lie within
// the logits and its teacher ids within the student's vocabulary.
mx::array combined_ce_kd_loss(const mx::array& logits, const std::vector<int32_t>& tokens,
                              const std::vector<uint8_t>& mask, const TeacherCache* cache,
                              int start, int count);

// l1 * mean |a| and row_norm * mean over rows of the L2 norm, summed over the arrays.
mx::array sparsity_reg_loss(const std::vector<mx::array>& arrays, float l1, float row_norm);

}  // namespace quon
