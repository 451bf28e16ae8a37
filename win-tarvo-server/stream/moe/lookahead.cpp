/*
 * Scores every expert against a hidden state to guess the likely ones, and separately counts how
 * good such guesses are. The two parts share no state: observe takes the guessed ids as an
 * argument and compares the routed ids with them and with the layer's previous routing. Both
 * recalls and the summary divide by the same count of routed ids.
 */
#include "win-tarvo-server/stream/moe/lookahead.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace quon {

std::vector<int32_t> lookahead_topk(const float* hidden, const float* norm, const float* router,
                                    const float* bias, int32_t dim, int32_t n_experts, int32_t k,
                                    float eps) {
  // The sum runs in double to limit rounding. For (3, 4) it is 25, the mean 12.5 and inv about
  // 0.283; a positive eps keeps an all-zero state from dividing by zero.
  double sq = 0.0;
  for (int32_t j = 0; j < dim; ++j) sq += static_cast<double>(hidden[j]) * hidden[j];
  const float ms = static_cast<float>(sq / dim);
  const float rms = std::sqrt(ms + eps);
  const float inv = 1.0f / rms;

  // A negative count fails here as the vector's own length check does.
  std::vector<float> score(static_cast<size_t>(n_experts));
  for (int32_t i = 0; i < n_experts; ++i) {
    // Widening before the multiplication keeps a large row offset from overflowing 32 bits.
    const float* row = router + static_cast<size_t>(i) * dim;
    float logit = 0.0f;
    for (int32_t j = 0; j < dim; ++j) logit += inv * hidden[j] * norm[j] * row[j];
    score[i] = 1.0f / (1.0f + std::exp(-logit)) + bias[i];
  }
  k = std::min(k, n_experts);
  std::vector<int32_t> out;
  out.reserve(static_cast<size_t>(k));  // a negative k fails with "vector::reserve"
  std::vector<char> taken(static_cast<size_t>(n_experts), 0);
  // One full scan per rank; the strict comparison keeps the lowest index on a tie. A NaN score
  // never wins, and a rank without a winner yields -1.
  for (int32_t r = 0; r < k; ++r) {
    float best = -1e30f;
    int32_t best_i = -1;
    for (int32_t i = 0; i < n_experts; ++i) {
      if (taken[i] == 0 && score[i] > best) {
        best = score[i];
        best_i = i;
      }
    }
    if (best_i >= 0) taken[best_i] = 1;
    out.push_back(best_i);
  }
  return out;
}

void LookaheadStats::observe(int32_t layer, const std::vector<int32_t>& predicted,
                             const std::vector<int32_t>& routed) {
  // The previous routing must be read before the last line overwrites it. A layer's first
  // observation has none, so it adds observations but no baseline hits.
  auto it = last.find(layer);
  for (const int32_t id : routed) {
    if (std::find(predicted.begin(), predicted.end(), id) != predicted.end()) ++predictor_hits;
    if (it != last.end() && std::find(it->second.begin(), it->second.end(), id) != it->second.end())
      ++baseline_hits;
  }
  observations += routed.size();
  last[layer] = routed;
}

double LookaheadStats::predictor_recall() const {
  return observations == 0 ? 0.0 : static_cast<double>(predictor_hits) / observations;
}

double LookaheadStats::baseline_recall() const {
  return observations == 0 ? 0.0 : static_cast<double>(baseline_hits) / observations;
}

void LookaheadStats::print_summary(const std::string& tag) const {
  if (observations == 0) return;
  std::fprintf(stderr, "[%s] %llu observations: predictor=%.1f%% baseline=%.1f%%\n", tag.c_str(),
               static_cast<unsigned long long>(observations),
               100.0 * static_cast<double>(predictor_hits) / observations,
               100.0 * static_cast<double>(baseline_hits) / observations);
}

}  // namespace quon
