/*
 * Computes the pass@k mean of a set and counts the passed tasks of a run. The two are independent:
 * the mean works on plain (n, c) pairs, the count on the recorded outcomes.
 */
#include "vesk/eval/score.h"

#include <algorithm>

#include "vesk/eval/run_types.h"

namespace vesk::eval {

namespace score::set_score {

namespace {

// C(m, r) by the multiplicative formula over the smaller of r and m - r factors.
double binomial(std::uint32_t m, std::uint32_t r) {
  const std::uint32_t steps = std::min(r, m - r);
  double value = 1.0;
  for (std::uint32_t i = 1; i <= steps; ++i) {
    // Dividing at each step keeps the product small: C(5, 2) goes 5, 20, 10.
    value *= static_cast<double>(m - i + 1);
    value /= static_cast<double>(i);
  }
  return value;
}

double pass_at_k(std::uint32_t n, std::uint32_t c, std::uint32_t k) {
  if (n == 0) return 0.0;
  const std::uint32_t kk = std::min(k, n);
  // Too few failures to fill a draw: with n = 3, c = 2, k = 2, each pair holds a pass.
  if (n - c < kk) return 1.0;
  return 1.0 - binomial(n - c, kk) / binomial(n, kk);
}

}  // namespace

double set_score(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& tasks,
                 std::uint32_t k) {
  if (tasks.empty()) return 0.0;
  double sum = 0.0;
  for (const auto& [n, c] : tasks) sum += pass_at_k(n, c, k);
  return sum / static_cast<double>(tasks.size());
}

}  // namespace score::set_score

std::size_t run::types::RunResult::passed_count() const {
  return static_cast<std::size_t>(
      std::count_if(task.begin(), task.end(), [](const TaskResult& t) { return t.passed; }));
}

}  // namespace vesk::eval
