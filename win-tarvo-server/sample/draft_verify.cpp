/*
 * Decides how many drafted tokens survive and which token follows them, and proposes drafts from
 * repeated text. Greedy checking compares ids, while sampled checking weighs probabilities p
 * against q and draws a replacement from what p has beyond q. The functions keep no state, and
 * callers pass in the random numbers.
 */
#include "win-tarvo-server/sample/draft_verify.h"

#include <algorithm>

namespace quon {
namespace spec {

// target needs one entry more than drafts. Drafts {5, 7} against target {5, 8, 3} give {1, 8,
// false}; against {5, 7, 3} they give {2, 3, true}.
GreedyVerifyResult verify_greedy(const std::vector<int32_t>& drafts,
                                 const std::vector<int32_t>& target) {
  const size_t n = drafts.size();
  for (size_t i = 0; i < n; ++i) {
    if (target[i] != drafts[i]) return {static_cast<int32_t>(i), target[i], false};
  }
  return {static_cast<int32_t>(n), target[n], true};
}

int32_t reject_sample(const std::vector<float>& p, const std::vector<float>& q, int32_t drafted,
                      double u, double u2) {
  const bool inside = drafted >= 0 && static_cast<size_t>(drafted) < p.size();
  if (inside && q[static_cast<size_t>(drafted)] > 0) {
    const double ratio = static_cast<double>(p[static_cast<size_t>(drafted)]) /
                         static_cast<double>(q[static_cast<size_t>(drafted)]);
    if (u < std::min(ratio, 1.0)) return drafted;
  } else if (u < 1.0) {
    // With q at zero the ratio has no finite value, so the draft is accepted for any u below 1.
    return drafted;
  }
  return reject_residual(p, q, drafted, u2);
}

int32_t reject_residual(const std::vector<float>& p, const std::vector<float>& q, int32_t drafted,
                        double u) {
  const size_t v = p.size();
  if (v == 0) return drafted;
  double sum = 0;
  for (size_t i = 0; i < v; ++i) {
    // For p {0.5, 0.5} and q {0.8, 0.2} only index 1 has a remainder, 0.3, so it is drawn.
    sum += std::max(0.0, static_cast<double>(p[i]) - static_cast<double>(q[i]));
  }
  if (sum <= 0) return drafted;
  double c = 0;
  for (size_t i = 0; i < v; ++i) {
    c += std::max(0.0, static_cast<double>(p[i]) - static_cast<double>(q[i]));
    if (c > u * sum) return static_cast<int32_t>(i);
  }
  // Reached when no running sum exceeds u * sum, as with u at 1.
  return static_cast<int32_t>(v - 1);
}

}  // namespace spec

std::vector<int32_t> ngram_draft(const std::vector<int32_t>& history, int32_t n, int32_t max_len,
                                 int32_t min_len) {
  const int64_t len = static_cast<int64_t>(history.size());
  if (n < 0 || len <= static_cast<int64_t>(n) + 1) return {};
  const int64_t pat = len - n;
  int64_t best_from = -1;
  int64_t best_len = 0;
  const int64_t cap = std::max<int64_t>(max_len, 0);
  // Stopping before len keeps the closing n tokens from matching themselves. With history {1, 2,
  // 3, 1, 2}, n 2 and max_len 2, the match at 0 yields {3, 1}.
  for (int64_t i = 0; i + n < len; ++i) {
    if (!std::equal(history.begin() + i, history.begin() + i + n, history.begin() + pat)) continue;
    const int64_t cont = std::min(cap, len - (i + n));
    if (best_from < 0 || cont > best_len) {
      best_from = i + n;
      best_len = cont;
    }
    if (best_len >= cap) break;
  }
  if (best_from < 0 || best_len < min_len) return {};
  return std::vector<int32_t>(history.begin() + best_from, history.begin() + best_from + best_len);
}

}  // namespace quon
