// Keep-plans for expert pruning: per mixture-of-experts layer, which `keep` of `n_experts`
// routed experts survive, ranked by REAP calibration scores, by a small quadratic program over
// HOPE co-activation statistics, or by a statistic of the experts' quantisation scales (AIMER).
#pragma once

#include <string>
#include <vector>

#include "win-tarvo-server/quant/prune.h"

namespace quon::prune {

ExpertKeepPlan plan_from_reap(const std::string& stats_path, int n_experts, int keep);
ExpertKeepPlan plan_from_hope(const std::string& stats_path, int n_experts, int keep);
// Reads the routed-expert scales of every ".safetensors" file of model_dir in the header's own
// element type (BF16, F16 or F32; any other type throws naming the tensor).
ExpertKeepPlan plan_from_aimer(const std::string& model_dir, int n_experts, int keep);

// Minimises x'Mx over 0 <= x <= 1, sum x = cut by 2000 projected-gradient steps; returns the
// n_experts - cut ids that survive, ascending.
std::vector<int> hope_qp(const std::vector<double>& pair_matrix, int n_experts, int cut);
// Euclidean projection onto {0 <= x <= 1, sum x = total}, by 100 bisections on a common shift.
std::vector<double> capped_simplex_proj(const std::vector<double>& values, double total);

}  // namespace quon::prune
