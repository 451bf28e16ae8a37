// One row of next-token logits to one token id: penalties and bias over the row's history, the
// mask of rows without token text, the samplers (greedy, or temperature and one truncation and
// a categorical draw), single-candidate rejection and the log-probability report.
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include "tensor/tensor.h"

namespace quon {

namespace mx = ::tensor;

struct LogprobResult {
  float logprob = 0.0f;                        // of the chosen token, natural log
  std::vector<std::pair<int32_t, float>> top;  // best first
};

int32_t sample_token(const mx::array& logits, int top_k, float temperature, float top_p,
                     float min_p);

// Final stages over already scaled logits. A top-k of V or more keeps every id; below 1 it
// keeps the largest value only.
int32_t sample_greedy(const mx::array& logits);
int32_t sample_min_p(const mx::array& logits, float min_p);
int32_t sample_nucleus(const mx::array& logits, float top_p);
int32_t sample_top_k(const mx::array& logits, int k);

// A copy with element `token` at negative infinity; an id out of range changes nothing.
mx::array reject(const mx::array& logits, int32_t token);

// Both return `logits` itself when they have nothing to do.
mx::array apply_rep_penalty(const mx::array& logits, const std::vector<int32_t>& history,
                            float penalty);
mx::array apply_penalties_and_bias(const mx::array& logits, const std::vector<int32_t>& history,
                                   float presence, float frequency,
                                   const std::map<int32_t, float>& logit_bias);

LogprobResult compute_logprobs(const mx::array& logits, int32_t token, int top_n);

// Rows at or above the renderable count have no token text and are never sampled; 0 masks
// nothing. Set once per model load.
void set_renderable_vocab(int n);
int renderable_vocab();
mx::array mask_unrenderable(const mx::array& logits);

// The process-wide generator behind every categorical draw made outside a ScopedSamplingRng.
void seed_sampling(uint64_t seed);

// While one is open on a thread, that thread's categorical draws come from `gen` (null: from the
// process-wide generator). A sequence that owns its generator draws the same numbers whatever
// other sequences sample beside it.
class ScopedSamplingRng {
 public:
  explicit ScopedSamplingRng(std::mt19937_64* gen);
  ~ScopedSamplingRng();
  ScopedSamplingRng(const ScopedSamplingRng&) = delete;
  ScopedSamplingRng& operator=(const ScopedSamplingRng&) = delete;

 private:
  std::mt19937_64* previous_;
};

}  // namespace quon
