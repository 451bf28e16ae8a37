// The pass@k score of a set: the mean over its tasks of the unbiased estimator
// 1 - C(n - c, k) / C(n, k), for n samples of which c passed.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace vesk::eval::score::set_score {

// Pairs of (samples n, passing samples c) with c <= n. A task with n = 0 contributes 0 but
// counts in the mean; k is capped at n per task; an empty list gives 0.
double set_score(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& tasks,
                 std::uint32_t k);

}  // namespace vesk::eval::score::set_score
