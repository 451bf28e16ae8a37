// Router lookahead: a guess at the next layer's experts from the current hidden state, and the
// recall counters that compare guesses with what the router then chose.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace quon {

// The k experts of highest sigmoid(router · rmsnorm(hidden)) + bias, by descending score; the
// lowest index wins a tie. `router` is n_experts rows of dim floats.
std::vector<int32_t> lookahead_topk(const float* hidden, const float* norm, const float* router,
                                    const float* bias, int32_t dim, int32_t n_experts, int32_t k,
                                    float eps);

struct LookaheadStats {
  uint64_t predictor_hits = 0;  // routed experts the prediction contained
  uint64_t baseline_hits = 0;   // routed experts the layer had also routed at its last observation
  uint64_t observations = 0;    // routed experts observed
  std::unordered_map<int32_t, std::vector<int32_t>> last;

  void observe(int32_t layer, const std::vector<int32_t>& predicted,
               const std::vector<int32_t>& routed);
  double predictor_recall() const;
  double baseline_recall() const;
  // One line on standard error; nothing before the first observation.
  void print_summary(const std::string& tag) const;
};

}  // namespace quon
